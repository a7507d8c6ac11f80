/*
 * Tests both directions of the HTTP client's wire format: answer bytes turned into events by
 * AnswerParser, and a request head turned into bytes by WriteRequestHead. On the parser's side,
 * Parse plays the connection: it hands over pieces, collects the events and reports the close. The
 * main table sends the same bytes through Parse under many different cuts, because results must
 * not depend on how the network splits a stream. The writer's tests compare exact bytes, then
 * check that input which would change the message's structure is refused.
 */
#include <gtest/gtest.h>

#include "internal/utils/http/answer_parser.hpp"
#include "internal/utils/http/request_writer.hpp"

namespace kestovan::http {
namespace {

// What a parser made of one answer's bytes.
struct Parsed {
  // Unset until the kHead event, so a failure inside the header section leaves it empty.
  std::optional<Response> head;
  std::string body;
  bool ended = false;  // kEnd came, or the close completed the answer
  // Read from the parser once the answer has ended; after an error it stays false.
  bool keep_alive = false;
  // The first error from Next or Close. Parsing stops there, but a head and body parts collected
  // before it remain.
  std::string error;
};

// Feeds `pieces` one after the other, then closes the stream when the answer has not ended.
Parsed Parse(const std::vector<std::string_view>& pieces, bool head_request) {
  AnswerParser parser(head_request);
  Parsed out;
  for (std::string_view piece : pieces) {
    // One piece can hold several events, such as head, body and end, so Next is called again until
    // it wants more bytes or the answer ends. Once it has ended, later pieces are not fed to the
    // parser.
    while (!out.ended) {
      auto step = parser.Next(piece);
      if (!step) {
        out.error = step.error().message();
        return out;
      }
      // Must happen for each step before the next call, or the parser would see the same bytes
      // twice.
      piece.remove_prefix(step->used);
      // Moves on to the next piece. This relies on the parser having taken the whole of the
      // current one, as bytes left in it are dropped here.
      if (step->event == AnswerParser::Event::kNeedMore) break;
      if (step->event == AnswerParser::Event::kHead) out.head = parser.head();
      if (step->event == AnswerParser::Event::kBody) out.body += step->body;
      out.ended = step->event == AnswerParser::Event::kEnd;
    }
  }
  if (!out.ended) {
    // Close decides whether the end of the stream completes the answer. A body with neither length
    // nor chunks ends properly here, while a body of 5 bytes under "Content-Length: 10" is an
    // error.
    if (auto closed = parser.Close(); !closed) {
      out.error = closed.error().message();
      return out;
    }
    out.ended = true;
  }
  out.keep_alive = parser.KeepAlive();
  return out;
}

// Each row is one answer and what must come out of it, whatever the cuts. Folded lines join with
// single blanks ("a", "b" and "c" give "a b c"), interim 1xx answers leave no trace in the head,
// and trailers after the last chunk are not added to the headers. A missing reason phrase is
// filled in from the status.
TEST(AnswerParserTest, ReadsAnswersCutAnywhere) {
  struct Case {
    std::string name;
    std::string bytes;
    // Tells the parser that the request was HEAD: "Content-Length: 100" then announces no bytes to
    // wait for, and the answer ends with its head.
    bool head_request = false;
    // The defaults from here on serve the rows that expect an error; the loop does not compare
    // these fields for them.
    int status = 0;
    std::string reason{};
    Headers headers{};
    std::string body{};
    bool keep_alive = false;
    std::string error{};  // a part of the error; empty: the answer is read
  } cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  1 \r\n\r\nhello",
       false,
       200,
       "OK",
       {{"Content-Length", "5"}, {"X-A", "1"}},
       "hello",
       true},
      {"chunked with extension and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       false,
       200,
       "OK",
       {{"Transfer-Encoding", "chunked"}},
       "hello world",
       true},
      {"folded header",
       "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc\r\nContent-Length: 0\r\n\r\n",
       false,
       200,
       "OK",
       {{"X-Long", "a b c"}, {"Content-Length", "0"}},
       "",
       true},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false,
       201,
       "Created",
       {{"Content-Length", "2"}},
       "ok",
       true},
      {"read to the close",
       "HTTP/1.0 200 ok\r\nContent-type: text/html\r\n\r\n<html>",
       false,
       200,
       "ok",
       {{"Content-type", "text/html"}},
       "<html>",
       false},
      {"other coding read to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzipped",
       false,
       200,
       "OK",
       {{"Transfer-Encoding", "gzip"}},
       "zipped",
       false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
       false,
       200,
       "OK",
       {{"Connection", "Keep-Alive"}, {"Content-Length", "1"}},
       "x",
       true},
      {"server closes",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       false,
       200,
       "OK",
       {{"Connection", "close"}, {"Content-Length", "1"}},
       "x",
       false},
      {"no reason phrase",
       "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
       false,
       404,
       "Not Found",
       {{"Content-Length", "0"}},
       "",
       true},
      {"own reason phrase",
       "HTTP/1.1 299 Whatever You Like\r\nContent-Length: 0\r\n\r\n",
       false,
       299,
       "Whatever You Like",
       {{"Content-Length", "0"}},
       "",
       true},
      {"HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       true,
       200,
       "OK",
       {{"Content-Length", "100"}},
       "",
       true},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "No Content", {}, "", true},
      {"304",
       "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n",
       false,
       304,
       "Not Modified",
       {{"ETag", "x"}},
       "",
       true},
      {"bare line feeds",
       "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi",
       false,
       200,
       "OK",
       {{"Content-Length", "2"}},
       "hi",
       true},
      {"cut body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       false,
       0,
       "",
       {},
       "",
       false,
       "closed the connection before the end of the answer"},
      {"cut chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       false,
       0,
       "",
       {},
       "",
       false,
       "before the end of the answer"},
      {"no answer", "", false, 0, "", {}, "", false, "closed the connection without answering"},
      {"not HTTP",
       "SSH-2.0-OpenSSH_9.2\r\n",
       false,
       0,
       "",
       {},
       "",
       false,
       "does not begin with an HTTP/1 status line"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", {}, "", false, "no valid status"},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false,
       0,
       "",
       {},
       "",
       false,
       "invalid chunk size"},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
       false,
       0,
       "",
       {},
       "",
       false,
       "longer than its size"},
      {"two lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       false,
       0,
       "",
       {},
       "",
       false,
       "Content-Length is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces below are views into this row's text, which outlives them.
    const std::string_view bytes = c.bytes;
    // In one piece, cut at every position, and byte by byte.
    std::vector<std::vector<std::string_view>> feeds = {{bytes}};
    // Both ends are included, so an empty first piece and an empty last piece are tried too. With
    // the other two feeds, n bytes make n + 3 runs: the 27 bytes of the "204" row are parsed 30
    // times.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      feeds.push_back({bytes.substr(0, cut), bytes.substr(cut)});
    }
    // Adds an empty list that the next line fills byte by byte. For the row without bytes it stays
    // empty, and Parse goes straight to Close.
    feeds.emplace_back();
    for (size_t i = 0; i < bytes.size(); ++i) feeds.back().push_back(bytes.substr(i, 1));
    for (const auto& pieces : feeds) {
      const Parsed parsed = Parse(pieces, c.head_request);
      if (!c.error.empty()) {
        // Looks for a part of the message, so the rest of its wording may vary. An answer accepted
        // by mistake has an empty error and fails here as well.
        ASSERT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        continue;
      }
      ASSERT_EQ(parsed.error, "");
      // Stops before the lines below dereference an unset head.
      ASSERT_TRUE(parsed.head.has_value());
      EXPECT_EQ(parsed.head->status, c.status);
      EXPECT_EQ(parsed.head->reason, c.reason);
      EXPECT_EQ(parsed.head->headers, c.headers);
      EXPECT_EQ(parsed.body, c.body);
      EXPECT_EQ(parsed.keep_alive, c.keep_alive);
    }
  }
}

// Builds a header section of exactly kHeadLimit bytes, which must pass, and one a single byte
// longer, which must not. The 11 bytes subtracted are "X-Big: " (7) and the closing "\r\n\r\n"
// (4).
TEST(AnswerParserTest, BoundsTheHeaderSection) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string fits =
      status + "X-Big: " + std::string(kHeadLimit - status.size() - 11, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kHeadLimit);
  const std::string_view all = fits;
  // The cuts fall before the first byte, inside the header's name (the status line takes 17
  // bytes), inside its value, and between the CR and LF that begin the section's end.
  for (size_t cut : {size_t{0}, size_t{20}, kHeadLimit / 2, kHeadLimit - 3}) {
    EXPECT_EQ(Parse({all.substr(0, cut), all.substr(cut)}, true).error, "") << cut;
  }
  // Skips the 7 bytes of "X-Big: " in the fitting text and writes them again with one more "a".
  const std::string one_more = status + "X-Big: a" + fits.substr(status.size() + 7);
  EXPECT_EQ(Parse({one_more}, true).error, "the answer's header section exceeds 262144 bytes");
  // A header section that never ends is refused once the bound is passed, not kept growing.
  const std::string endless(64u << 10, 'a');
  // Five pieces of 65536 bytes make 327680, past the bound of 262144. No line end ever comes, so
  // the refusal must rest on the size alone.
  EXPECT_NE(Parse({status, endless, endless, endless, endless, endless}, false)
                .error.find("header section exceeds"),
            std::string::npos);
}

// The answer's bytes after its end are left to the caller, who must not take them as the next
// answer's.
TEST(AnswerParserTest, StopsAtTheEndOfTheAnswer) {
  AnswerParser parser(false);
  const std::string_view bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1";
  std::string_view rest = bytes;
  std::vector<AnswerParser::Event> events;
  // Calls Next directly instead of through Parse, because Parse does not give back the bytes that
  // remain after the end.
  while (events.empty() || events.back() != AnswerParser::Event::kEnd) {
    auto step = parser.Next(rest);
    ASSERT_TRUE(step) << step.error().message();
    rest.remove_prefix(step->used);
    events.push_back(step->event);
  }
  EXPECT_EQ(events, (std::vector{AnswerParser::Event::kHead, AnswerParser::Event::kBody,
                                 AnswerParser::Event::kEnd}));
  // Content-Length covers "ok"; the 8 bytes behind it must not be counted as used.
  EXPECT_EQ(rest, "HTTP/1.1");
}

TEST(RequestWriterTest, WritesTheHeadAsGiven) {
  // Two names that differ in case alone must both be written, in this order, and an empty value
  // must give "X-Empty:" with no blank after the colon.
  const Headers callers = {{"X-A", "1"}, {"X-Empty", ""}, {"x-a", "2"}};
  const Headers own_host_and_authorization = {{"Host", "engine"}, {"Authorization", "Bearer t"}};
  const Headers none;
  // A content_length of 0 is written out, whereas rows that leave it unset get no such header.
  // Credentials become Basic authorisation in base64, so "user:p@ss" gives "dXNlcjpwQHNz", unless
  // the caller's headers already hold an Authorization.
  struct Case {
    std::string name;
    RequestHead head;
    std::string bytes;
  } cases[] = {
      {"headers in order, empty and repeated ones kept",
       {.method = "GET", .target = "/a%2Fb/../c?x=1", .host = "h:8080", .headers = callers},
       "GET /a%2Fb/../c?x=1 HTTP/1.1\r\nHost: h:8080\r\nX-A: 1\r\nX-Empty:\r\nx-a: 2\r\n\r\n"},
      {"a body's length",
       {.method = "PUT", .target = "/", .host = "h", .headers = none, .content_length = 0},
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
      {"credentials",
       {.method = "GET", .target = "/", .host = "h", .headers = none, .credentials = "user:p@ss"},
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwQHNz\r\n\r\n"},
      {"the caller's Host and Authorization win",
       {.method = "GET",
        .target = "/",
        .host = "localhost",
        .headers = own_host_and_authorization,
        .credentials = "user:pass"},
       "GET / HTTP/1.1\r\nHost: engine\r\nAuthorization: Bearer t\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // A new buffer for each row, so that the comparison sees this row's bytes alone.
    std::string out;
    ASSERT_TRUE(WriteRequestHead(c.head, out)) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

// A line break in a value would start a header of its own, and a name that is empty or holds a
// colon, blank or semicolon is not a valid token. The value with a NUL is built with its length,
// 7, since a plain literal would end at the NUL.
TEST(RequestWriterTest, RefusesWhatWouldBreakTheFraming) {
  const Headers refused[] = {
      {{"X-A", "secret\r\nX-Injected: 1"}},
      {{"X-A", std::string("sec\0ret", 7)}},
      {{"X:A", "secret"}},
      {{"X A", "secret"}},
      {{"X;A", "secret"}},
      {{"", "secret"}},
  };
  for (const Headers& headers : refused) {
    std::string out;
    auto written =
        WriteRequestHead({.method = "GET", .target = "/", .host = "h", .headers = headers}, out);
    ASSERT_FALSE(written) << headers[0].name;
    // Each value above begins with "sec", the one cut by a NUL included, so this short search
    // shows whether any of it reached the message.
    EXPECT_EQ(written.error().message().find("sec"), std::string::npos) << "no value in errors";
  }
  std::string out;
  const Headers none;
  // The method needs the same care: "GET /x" would put an extra part into the request line and
  // move the target.
  EXPECT_FALSE(
      WriteRequestHead({.method = "GET /x", .target = "/", .host = "h", .headers = none}, out));
}

}  // namespace
}  // namespace kestovan::http
