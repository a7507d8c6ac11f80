/*
 * Checks the stream readers by cutting the same input into pieces of several sizes and expecting
 * the same result each time, since bytes may arrive split anywhere. LineSplitter is driven mostly
 * through SplitLines, which turns an error into an ordinary value to compare. OutputCollector is
 * fed piece by piece and then finished, while the failure and head-limit tests hand Demultiplex a
 * whole answer. Each piece size gets a fresh reader, because a reader carries partial input from
 * one Feed to the next.
 */
#include "internal/docker/engine/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/engine/fake_engine.hpp"

namespace kestovan::docker {
namespace {

using harness::MultiplexedFrame;
// The kind is a plain byte rather than a StreamKind, so a test can also write a kind the enum does
// not have, such as 7.
std::string Frame(uint8_t kind, const std::string& payload) {
  return MultiplexedFrame(kind, payload);
}

// Feeds `text` in pieces of `step` bytes.
std::vector<std::string> SplitLines(const std::string& text, size_t step, size_t max_line = 1024) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  // substr clips the last piece to what is left, so a step larger than the text feeds it whole.
  for (size_t at = 0; at < text.size(); at += step) {
    auto fed = splitter.Feed(std::string_view(text).substr(at, step), collect);
    // Lines gathered before the failure are dropped; the caller sees just the error entry.
    if (!fed) return {"error: " + fed.error().message()};
  }
  EXPECT_TRUE(splitter.Finish(collect).has_value());
  return lines;
}

TEST(LineSplitterTest, LinesSurviveAnySplit) {
  // Byte 7 is the "\r" and byte 8 its "\n", so steps 1 and 2 deliver them in different pieces. The
  // last object has no "\n" and comes out of Finish.
  std::string text = "{\"a\":1}\r\n\n{\"b\":2}\n{\"c\":3}";
  for (size_t step : std::vector<size_t>{1, 2, 5, 100}) {
    EXPECT_EQ(SplitLines(text, step),
              (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}))
        << "step " << step;
  }
}

TEST(LineSplitterTest, RefusesALineOverTheLimitAndStopsWhenAsked) {
  // In pieces of 3 the line passes 10 bytes while still unfinished; as one piece of 21 bytes it is
  // refused although its "\n" is already there.
  EXPECT_EQ(SplitLines(std::string(20, 'x') + "\n", 3, 10),
            std::vector<std::string>{"error: stream line longer than 10 bytes"});
  EXPECT_EQ(SplitLines(std::string(20, 'x') + "\n", 30, 10),
            std::vector<std::string>{"error: stream line longer than 10 bytes"});

  LineSplitter splitter;
  int seen = 0;
  // The callback returns true for "a" and false for "b", so "c" is not delivered; the stop is a
  // value of false, not an error.
  auto fed = splitter.Feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(fed.has_value());
  EXPECT_FALSE(*fed);
  EXPECT_EQ(seen, 2);
}

TEST(DemultiplexTest, SeparatesStreamsAcrossSplitFrames) {
  std::string raw = Frame(1, "out one\n") + Frame(2, "err\n") + Frame(1, "") + Frame(1, "out two");
  for (size_t step : std::vector<size_t>{1, 3, 8, 9, raw.size()}) {
    OutputCollector collector;
    for (size_t at = 0; at < raw.size(); at += step) {
      ASSERT_TRUE(collector.Feed(std::string_view(raw).substr(at, step)).has_value());
    }
    auto output = collector.Finish();
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->out, "out one\nout two") << "step " << step;
    EXPECT_EQ(output->err, "err\n");
  }
}

TEST(DemultiplexTest, FailuresOfTheStream) {
  struct Case {
    std::string raw;
    std::string error;
  };
  // Ten bytes of the "cut" frame are its 8-byte header and 2 of 3 payload bytes; five bytes end
  // inside a header. In the last case, good output before the system error does not save the
  // answer.
  std::vector<Case> cases = {
      {Frame(7, "x"), "Unrecognized input header: 7"},
      {Frame(1, "cut").substr(0, 10), "multiplexed stream ended inside a frame"},
      {Frame(1, "x").substr(0, 5), "multiplexed stream ended inside a frame"},
      {Frame(1, "fine") + Frame(3, "exec failed"), "exec failed"},
  };
  for (const auto& c : cases) {
    auto output = Demultiplex(c.raw);
    ASSERT_FALSE(output.has_value()) << c.error;
    EXPECT_EQ(output.error().message(), c.error);
  }
}

TEST(DemultiplexTest, KeepsOnlyTheLimitButReadsEverything) {
  // Standard output brings 100 + 2 = 102 bytes, of which 10 stay and 92 are dropped; the "e"
  // counts against its own limit.
  auto output = Demultiplex(Frame(1, std::string(100, 'a')) + Frame(2, "e") + Frame(1, "bb"), 10);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, std::string(10, 'a'));
  EXPECT_EQ(output->err, "e");
  EXPECT_EQ(output->dropped, 92u);
}

TEST(DemultiplexTest, TailModeKeepsTheNewestBytesOfEachKind) {
  struct Case {
    std::string raw;
    std::string out, err;
    size_t dropped;
  };
  const std::string many = Frame(1, "0123") + Frame(1, "4567") + Frame(2, "e") + Frame(1, "89ab");
  const std::vector<Case> cases = {
      {many, "456789ab", "e", 4},
      {Frame(1, std::string(30, 'a') + "tail0123"), "tail0123", "", 30},  // one long frame
      {Frame(1, "01234567") + Frame(1, "") + Frame(2, "89"), "01234567", "89", 0},
      // Grows past twice the limit and is cut while read.
      {Frame(1, std::string(15, 'x')) + Frame(1, std::string(15, 'y')), std::string(8, 'y'), "",
       22},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{5}, c.raw.size()}) {
      OutputCollector collector(8, Keep::kTail);
      for (size_t at = 0; at < c.raw.size(); at += step) {
        ASSERT_TRUE(collector.Feed(std::string_view(c.raw).substr(at, step)).has_value());
      }
      auto output = collector.Finish();
      ASSERT_TRUE(output.has_value()) << output.error().message();
      EXPECT_EQ(output->out, c.out) << "step " << step;
      EXPECT_EQ(output->err, c.err) << "step " << step;
      EXPECT_EQ(output->dropped, c.dropped) << "step " << step;
    }
  }
}

TEST(DemultiplexTest, StandardOutputHandedOnIsNotKept) {
  const std::string raw = Frame(1, "out one\n") + Frame(2, "err\n") + Frame(1, "out two, long");
  for (size_t step : {size_t{1}, size_t{9}, raw.size()}) {
    std::string handedOn;
    // The limit of 8 does not apply to the 21 bytes of standard output handed on here; standard
    // error, 4 bytes, is still collected.
    OutputCollector collector(8, Keep::kTail,
                              [&](std::string_view payload) { handedOn.append(payload); });
    for (size_t at = 0; at < raw.size(); at += step) {
      ASSERT_TRUE(collector.Feed(std::string_view(raw).substr(at, step)).has_value());
    }
    auto output = collector.Finish();
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(handedOn, "out one\nout two, long") << "step " << step;
    EXPECT_EQ(output->out, "") << "step " << step;
    EXPECT_EQ(output->err, "err\n") << "step " << step;
  }
}

}  // namespace
}  // namespace kestovan::docker
