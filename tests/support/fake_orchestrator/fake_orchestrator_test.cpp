/*
 * Checks a scripted HTTP server from the client's side, over real local connections. The fixture
 * starts a server per test; a test then scripts routes or event streams, sends requests, and
 * compares the bytes that came back and the requests the server recorded. Requests go through
 * Exchange where exact bytes matter, and through libcurl where a real client's view matters.
 * Stream tests run the transfer on a second thread while the test thread pushes pieces, so they
 * wait for connections, received tails or the end of that thread instead of sleeping.
 */
#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_orchestrator/test_client.hpp"

namespace kestovan::fake {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A libcurl transfer as the worker makes them: HTTP/1.1, no default Accept, no Expect.
// `received` grows while the transfer runs (for streams), guarded by its mutex.
struct Transfer {
  CURL* curl = curl_easy_init();
  // Owned here. libcurl keeps only the pointer, so the list has to live until the last transfer is
  // over.
  curl_slist* headers = nullptr;
  std::mutex mu;
  std::condition_variable grew;
  std::string received;
  // Not guarded by `mu`: read it only after Perform has returned, and from another thread only
  // after joining the one that ran it.
  std::string head;

  explicit Transfer(const std::string& url, const std::string& method = "GET") {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Sends the path as written; otherwise curl would fold "/../" and "/./" before sending.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Transfers also run on threads other than the main one, where curl must not use signals for
    // its timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A cap that ends a transfer nobody finishes. It is longer than the 10 s of WaitForTail, so a
    // missing piece shows up there first.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    // A name with a colon and no value makes curl leave out a header it would otherwise add
    // itself.
    Header("Accept:");
    Header("Expect:");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // The option is a variadic argument, so the unary plus turns the lambda into the plain
    // function pointer curl expects. curl passes 1 as the second argument, which makes `n` the
    // byte count; returning anything but `n` would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* self) {
          auto* t = static_cast<Transfer*>(self);
          std::lock_guard lock(t->mu);
          t->received.append(data, n);
          t->grew.notify_all();
          return n;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* self) {
          static_cast<Transfer*>(self)->head.append(data, n);
          return n;
        });
  }
  // The struct owns the handle and the list, and its mutex makes it non-copyable, so each is freed
  // once. No thread may still be in Perform at this point.
  ~Transfer() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }

  // Takes curl's header syntax: "Name: value" sends the header, "Name:" removes one of curl's own,
  // and "Name;" sends it with an empty value. The option is set again after each append because
  // the first one turns the null list into a real one.
  void Header(const char* line) {
    headers = curl_slist_append(headers, line);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  void Body(const std::string& body) {
    // The size has to be set before the copy: COPYPOSTFIELDS copies that many bytes at once, and
    // without a size it would stop at the first NUL. After the copy, `body` may go away.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  // Clears what the previous answer left, so that one handle can make several requests and
  // `received` holds just the latest body.
  CURLcode Perform() {
    head.clear();
    received.clear();
    return curl_easy_perform(curl);
  }
  // Gives 0 when no status line has arrived, for example after a dropped connection.
  long Code() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // The first line of the last answer's head, without its line end.
  std::string StatusLine() { return head.substr(0, head.find("\r\n")); }
  // Blocks until `received` ends with `tail`; false after 10 s.
  bool WaitForTail(std::string_view tail) {
    std::unique_lock lock(mu);
    // The condition is tested before the first wait, so a tail that has already arrived returns at
    // once. It looks at all bytes so far, so a piece split over several callbacks still matches;
    // bytes that follow the tail stop it matching, so wait for the last piece pushed.
    return grew.wait_for(lock, 10s, [&] { return std::string_view(received).ends_with(tail); });
  }
};

// Gives each test a fresh server, so routes, recorded requests and connection counts start from
// nothing.
class FakeOrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeOrchestrator::Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // `fake_`.
    ASSERT_TRUE(started) << started.error().message();
    fake_ = *std::move(started);
  }
  std::unique_ptr<FakeOrchestrator> fake_;
};

// No route is set, so the answer is 404, yet the request is still recorded. Target and header
// names keep their spelling, order and duplicates; only the blanks around values go, so "  t1 "
// becomes "t1".
TEST_F(FakeOrchestratorTest, RecordsTheRequestAsSent) {
  const std::string answer = Exchange(fake_->Port(),
                                      "PUT /services/a%2Fb/c+d?x=%20 HTTP/1.1\r\n"
                                      "Host: here\r\n"
                                      "X-Signature:\r\n"
                                      "X-Instance-Uuid: \r\n"
                                      "x-jwt-TOKEN:  t1 \r\n"
                                      "x-jwt-token: t2\r\n"
                                      "Content-Length: 5\r\n"
                                      "Connection: close\r\n"
                                      "\r\n"
                                      "{}\r\n\n");
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/services/a%2Fb/c+d?x=%20");
  EXPECT_EQ(r.Path(), "/services/a%2Fb/c+d");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_THAT(r.headers, ElementsAre(Header{"Host", "here"}, Header{"X-Signature", ""},
                                     Header{"X-Instance-Uuid", ""}, Header{"x-jwt-TOKEN", "t1"},
                                     Header{"x-jwt-token", "t2"}, Header{"Content-Length", "5"},
                                     Header{"Connection", "close"}));
  // Five bytes, as Content-Length says: two braces, CR, LF, LF. Line ends within a body must
  // survive.
  EXPECT_EQ(r.body, "{}\r\n\n");
  // Lookup ignores case, and Get gives the first of several equal names, while GetAll gives them
  // in the order sent.
  EXPECT_EQ(r.Get("X-JWT-Token"), "t1");
  EXPECT_THAT(r.GetAll("X-Jwt-Token"), ElementsAre("t1", "t2"));
  EXPECT_TRUE(r.Has("x-signature"));
  EXPECT_FALSE(r.Has("Accept"));
}

// The length case sends six bytes but declares 3, so the body is "abc" and the rest must not count
// as a second request. In the chunked case sizes are hexadecimal (A is 10 bytes), and the
// extension and trailer stay out of the body.
TEST_F(FakeOrchestratorTest, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"no body", "POST /x HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"length", "POST /x HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabcdef", "abc"},
      {"chunked",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
       "abc0123456789"},
      {"expect 100-continue",
       "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n"
       "\r\nok",
       "ok"},
  };
  for (const Case& c : cases) {
    // All cases share one server, so each compares with the count before it.
    const size_t before = fake_->RequestCount();
    Exchange(fake_->Port(), c.request);
    const auto requests = fake_->Requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().body, c.body) << c.name;
  }
}

// The first request line lacks a target and version, the second has a length that is not a number.
// Both are answered but neither is recorded.
TEST_F(FakeOrchestratorTest, AnswersMalformedRequestsWith400) {
  EXPECT_THAT(Exchange(fake_->Port(), "NONSENSE\r\n\r\n"),
              HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(Exchange(fake_->Port(), "POST /x HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
              HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(FakeOrchestratorTest, WritesRepliesAsScripted) {
  Reply custom = Reply::Status("299 Whatever");
  custom.body = "{}";
  Reply redirect = Reply::Redirect("/elsewhere", "307 Temporary Redirect");
  Reply slow = Reply::Text("late");
  slow.delay = 20ms;
  struct Case {
    const char* name;
    Reply reply;
    std::string answer;
  };
  // An empty body still gets "Content-Length: 0" in the redirect, but 204 and 304 carry no length
  // at all. The delay case checks the bytes, not the time taken.
  const Case cases[] = {
      {"any reason phrase, no content type", custom,
       "HTTP/1.1 299 Whatever\r\nContent-Length: 2\r\n\r\n{}"},
      {"json", Reply::Json(R"({"ok":true})"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
       R"({"ok":true})"},
      {"no length without a body", Reply::Status("204 No Content"),
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"not modified", Reply::Status("304 Not Modified"), "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"redirect", redirect,
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"},
      {"delay", slow,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nlate"},
      {"drop", Reply::Drop(), ""},
  };
  for (const Case& c : cases) {
    // Setting the same method and target again replaces the earlier script, so each case sees its
    // own reply.
    fake_->Route("GET", "/r", c.reply);
    EXPECT_EQ(Exchange(fake_->Port(), "GET /r HTTP/1.1\r\nConnection: close\r\n\r\n"), c.answer)
        << c.name;
  }
}

// "PUT /s" and "PUT /s?any" draw from one queue: the first takes 503, the second 201. "PUT
// /s?exact=1" matches a full target, so it answers 203 and leaves that queue alone. The next "PUT
// /s" takes 202, which then repeats as the last reply. Another method, a trailing slash or another
// letter case finds no route and gets the default.
TEST_F(FakeOrchestratorTest, PicksTheRouteByMethodTargetThenPathAndRepeatsTheLastReply) {
  fake_->Route(
      "PUT", "/s",
      {Reply::Status("503 Service Unavailable"), Reply::Status("201 A"), Reply::Status("202 B")});
  fake_->Route("PUT", "/s?exact=1", Reply::Status("203 Exact"));
  fake_->SetDefault({Reply::Status("418 Default")});
  const std::pair<const char*, const char*> cases[] = {
      {"PUT /s", "503 Service Unavailable"},
      {"PUT /s?any", "201 A"},
      {"PUT /s?exact=1", "203 Exact"},
      {"PUT /s", "202 B"},
      {"PUT /s", "202 B"},
      {"POST /s", "418 Default"},
      {"PUT /s/", "418 Default"},
      {"PUT /S", "418 Default"},
  };
  for (const auto& [line, status] : cases) {
    const std::string answer =
        Exchange(fake_->Port(), fmt::format("{} HTTP/1.1\r\nConnection: close\r\n\r\n", line));
    EXPECT_THAT(answer, ::testing::StartsWith(fmt::format("HTTP/1.1 {}\r\n", status))) << line;
  }
}

TEST_F(FakeOrchestratorTest, KeepsConnectionsAliveForCurl) {
  fake_->Route("PUT", "/services", Reply::Status("204 No Content"));
  fake_->Route("GET", "/v1/config/publicIps", Reply::Json("[]"));
  Transfer t(fake_->Url() + "/services", "PUT");
  t.Body(R"({"a":1})");
  // The semicolon form sends the header with an empty value; a colon would drop it.
  t.Header("X-Signature;");
  ASSERT_EQ(t.Perform(), CURLE_OK);
  EXPECT_EQ(t.StatusLine(), "HTTP/1.1 204 No Content");
  curl_easy_setopt(t.curl, CURLOPT_URL, (fake_->Url() + "/v1/config/publicIps").c_str());
  // CUSTOMREQUEST replaces only the verb, and HTTPGET drops the body set earlier. Both are needed
  // to turn the PUT into a plain GET on the same handle.
  curl_easy_setopt(t.curl, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(t.curl, CURLOPT_HTTPGET, 1L);
  ASSERT_EQ(t.Perform(), CURLE_OK);
  EXPECT_EQ(t.received, "[]");

  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].Get("X-Signature"), "");
  // Reuse works only if the 204, which has neither body nor length, leaves the connection in step
  // for the next request.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(fake_->TcpConnections(), 1u);
}

TEST_F(FakeOrchestratorTest, CurlFollowsARedirectAndBothRequestsAreRecorded) {
  fake_->Route("GET", "/old", Reply::Redirect("/new"));
  fake_->Route("GET", "/new", Reply::Text("here"));
  Transfer t(fake_->Url() + "/old");
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  ASSERT_EQ(t.Perform(), CURLE_OK);
  EXPECT_EQ(t.received, "here");
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/new");
}

TEST_F(FakeOrchestratorTest, AHungReplyWaitsForReleaseOrOutlastsTheClient) {
  Reply hung = Reply::Json(R"({"late":1})");
  hung.hang = true;
  fake_->Route("GET", "/hang", hung);

  Transfer impatient(fake_->Url() + "/hang");
  // Replaces the 20 s cap, so this client gives up while the server still holds the reply.
  curl_easy_setopt(impatient.curl, CURLOPT_TIMEOUT_MS, 200L);
  EXPECT_EQ(impatient.Perform(), CURLE_OPERATION_TIMEDOUT);

  std::string answer;
  std::thread client(
      [&] { answer = Exchange(fake_->Port(), "GET /hang HTTP/1.1\r\nConnection: close\r\n\r\n"); });
  // The request that timed out counts too, so 2 means the second client's request has arrived and
  // can be released.
  ASSERT_TRUE(fake_->WaitForRequests(2));
  fake_->ReleaseHung();
  client.join();
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"late\":1}"));
}

// A held reply ends with no bytes at all, while an open stream keeps what was already written and
// is cut short.
TEST_F(FakeOrchestratorTest, StopEndsHungRepliesAndOpenStreams) {
  fake_->Route("GET", "/hang", Reply::Hang());
  Stream stream = fake_->AddStream("/events");
  std::string hung, streamed;
  std::thread a([&] { hung = Exchange(fake_->Port(), "GET /hang HTTP/1.1\r\n\r\n"); });
  std::thread b([&] { streamed = Exchange(fake_->Port(), "GET /events HTTP/1.1\r\n\r\n"); });
  stream.Push("data: x\n");
  ASSERT_TRUE(fake_->WaitForRequests(2));
  // Without this wait, Stop could come before the piece is written and the streamed text would
  // lack it.
  ASSERT_TRUE(stream.WaitUntilDrained());
  fake_->Stop();
  a.join();
  b.join();
  EXPECT_EQ(hung, "");
  EXPECT_THAT(streamed, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // The 8 is the chunk size: "data: x" and its newline. A clean end would add a zero-size chunk
  // after it.
  EXPECT_THAT(streamed, ::testing::EndsWith("\r\n\r\n8\r\ndata: x\n\r\n"));  // no final chunk
  fake_->Stop();                                                             // idempotent
}

// ---- Event streams ----

class FakeStreamTest : public FakeOrchestratorTest {
 protected:
  // Runs a GET of `target` on its own thread until the stream ends.
  void Listen(const std::string& target) {
    // Replaces the previous transfer and then the thread, so an earlier Listen must be followed by
    // Finish first: assigning to a thread that is still joinable terminates the program.
    transfer_ = std::make_unique<Transfer>(fake_->Url() + target);
    listener_ = std::thread([this] { result_ = transfer_->Perform(); });
  }
  // Joining also makes `result_`, `head` and `received` readable here without the lock, since the
  // listener can no longer write them. Call it once for each Listen.
  CURLcode Finish() {
    listener_.join();
    return result_;
  }
  // Covers a test that failed early or left its stream open. The server stops first, because
  // joining alone would wait for curl's timeout, and a thread destroyed while joinable would
  // terminate the program.
  void TearDown() override {
    if (listener_.joinable()) {
      fake_->Stop();
      listener_.join();
    }
  }
  std::unique_ptr<Transfer> transfer_;
  std::thread listener_;
  CURLcode result_ = CURLE_OK;
};

TEST_F(FakeStreamTest, DeliversPushedBytesExactlyThenEndsCleanly) {
  Stream stream = fake_->AddStream("/services/subscribe");
  stream.Push("data: first\n");  // before any connection: kept for the first one
  Listen("/services/subscribe?instance=1");
  ASSERT_TRUE(stream.WaitForConnections(1));
  // 2 << 20 is 2,097,152 bytes, large enough to reach the write callback in many parts.
  const std::string big(2 << 20, 'x');
  // Odd shapes on purpose: CRLF, no blank after the colon, a comment, an empty piece and no final
  // newline. The empty one must not become a zero-size chunk, which would end the body early.
  const std::string pieces[] = {"data: crlf\r\n",      "data:no-blank\n", ": comment\n", "",
                                "data: " + big + "\n", "data: last"};
  for (const auto& piece : pieces) stream.Push(piece);
  ASSERT_TRUE(transfer_->WaitForTail("data: last"));
  EXPECT_TRUE(stream.WaitUntilDrained());
  EXPECT_TRUE(stream.Open());
  stream.Close();
  EXPECT_EQ(Finish(), CURLE_OK);
  EXPECT_EQ(transfer_->received,
            "data: first\ndata: crlf\r\ndata:no-blank\n: comment\ndata: " + big + "\ndata: last");
  EXPECT_THAT(transfer_->head, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(transfer_->head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_EQ(stream.Connections(), 1u);
  // The stream was added without a query, so it is found by path while the record keeps the full
  // target.
  EXPECT_EQ(fake_->Requests()[0].target, "/services/subscribe?instance=1");
}

// With chunked framing, the missing last chunk tells curl that the body is incomplete. With close
// framing, an ordinary close is a normal end, so the cut has to reach curl as a connection error.
TEST_F(FakeStreamTest, CutsAConnectionAfterItsPiecesArrive) {
  for (Framing framing : {Framing::kChunked, Framing::kClose}) {
    const std::string target = framing == Framing::kChunked ? "/chunked" : "/close";
    StreamOptions options;
    options.framing = framing;
    Stream stream = fake_->AddStream(target, options);
    Listen(target);
    stream.Push("data: partial");
    // The piece must have arrived before the cut, or it could be lost with the connection.
    ASSERT_TRUE(transfer_->WaitForTail("data: partial")) << target;
    stream.Close(/*clean=*/false);
    EXPECT_NE(Finish(), CURLE_OK) << target;
    EXPECT_EQ(transfer_->received, "data: partial") << target;
  }
}

// With neither length nor chunks, the close itself marks the end of the body, so curl reports
// success.
TEST_F(FakeStreamTest, ACloseDelimitedStreamEndsCleanlyAtClose) {
  StreamOptions options;
  options.framing = Framing::kClose;
  options.content_type.reset();
  Stream stream = fake_->AddStream("/s", options);
  Listen("/s");
  stream.Push("data: 1\n");
  ASSERT_TRUE(transfer_->WaitForTail("data: 1\n"));
  stream.Close();
  EXPECT_EQ(Finish(), CURLE_OK);
  EXPECT_THAT(transfer_->head, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(transfer_->head, Not(HasSubstr("Transfer-Encoding")));
}

TEST_F(FakeStreamTest, ReplaysToEachConnectionAndClosesAfterNPieces) {
  StreamOptions options;
  options.on_connect = {"data: hello\n", "data: state\n"};
  // Replayed pieces count towards the limit: two from `on_connect` plus one pushed make 3, and the
  // server ends the stream without a Close.
  options.close_after = 3;
  Stream stream = fake_->AddStream("/s", options);
  Listen("/s");
  ASSERT_TRUE(transfer_->WaitForTail("data: state\n"));
  stream.Push("data: pushed\n");
  EXPECT_EQ(Finish(), CURLE_OK);
  EXPECT_EQ(transfer_->received, "data: hello\ndata: state\ndata: pushed\n");

  // No connection is open now, so the piece waits for the next one. That one gets the two replayed
  // pieces first and then this, reaching 3 again.
  stream.Push("data: next\n");
  Listen("/s");
  EXPECT_EQ(Finish(), CURLE_OK);
  EXPECT_EQ(transfer_->received, "data: hello\ndata: state\ndata: next\n");
  EXPECT_EQ(stream.Connections(), 2u);
}

TEST_F(FakeStreamTest, RefusesTheNextConnectionsThenServes) {
  Stream stream = fake_->AddStream("/s");
  stream.Refuse(Reply::Status("503 Service Unavailable"), 1);
  Listen("/s");
  // An HTTP error status is still a completed transfer for curl, so the refusal shows in the
  // status line and not in the result.
  EXPECT_EQ(Finish(), CURLE_OK);
  EXPECT_EQ(transfer_->StatusLine(), "HTTP/1.1 503 Service Unavailable");

  stream.Push("data: 1\n");
  Listen("/s");
  ASSERT_TRUE(transfer_->WaitForTail("data: 1\n"));
  EXPECT_EQ(transfer_->Code(), 200);
  stream.Close();
  EXPECT_EQ(Finish(), CURLE_OK);

  // Without a count, the refusal lasts until Accept.
  stream.Refuse(Reply::Status("404 Not Found"));
  for (int i = 0; i < 2; ++i) {
    Listen("/s");
    EXPECT_EQ(Finish(), CURLE_OK);
    EXPECT_EQ(transfer_->Code(), 404);
  }
  stream.Accept();
  Listen("/s");
  // Refused connections count as well: one 503, one served, two 404s, and this one makes five.
  ASSERT_TRUE(stream.WaitForConnections(5));
  stream.Push("data: back\n");
  ASSERT_TRUE(transfer_->WaitForTail("data: back\n"));
}

TEST_F(FakeStreamTest, PiecesGoToTheNewestConnection) {
  Stream stream = fake_->AddStream("/s");
  Transfer old_client(fake_->Url() + "/s");
  CURLcode old_result;
  std::thread old_listener([&] { old_result = old_client.Perform(); });
  // Fixes the order: the old client must be connected before the second one starts, or "newest"
  // would be a matter of chance.
  ASSERT_TRUE(stream.WaitForConnections(1));
  Listen("/s");
  ASSERT_TRUE(stream.WaitForConnections(2));
  stream.Push("data: new\n");
  ASSERT_TRUE(transfer_->WaitForTail("data: new\n"));
  stream.Close();  // the newest
  // Once this client has seen its stream end, the next piece can only go to the older connection.
  EXPECT_EQ(Finish(), CURLE_OK);
  stream.Push("data: old\n");  // the older one is now the newest open
  ASSERT_TRUE(old_client.WaitForTail("data: old\n"));
  stream.Close();
  old_listener.join();
  EXPECT_EQ(old_result, CURLE_OK);
  EXPECT_EQ(transfer_->received, "data: new\n");
}

TEST_F(FakeStreamTest, NoticesAClientThatHungUp) {
  Stream stream = fake_->AddStream("/s");
  Transfer t(fake_->Url() + "/s");
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, 200L);
  EXPECT_EQ(t.Perform(), CURLE_OPERATION_TIMEDOUT);
  // Nothing has been pushed yet, so the server has to notice the hang-up without a piece to send.
  EXPECT_TRUE(stream.WaitUntilClosed());
  EXPECT_FALSE(stream.Open());
  stream.Push("data: kept\n");  // nobody listening: kept for the next connection
  Listen("/s");
  ASSERT_TRUE(transfer_->WaitForTail("data: kept\n"));
}

// Names are matched in any letter case and by part, so "Refresh_TOKEN" is masked too. An empty
// signature stays visible, and quoting turns line breaks into escapes, which keeps a request on
// one log line.
TEST(FakeLogLineTest, MasksTokensAndSignaturesButShowsEmptyOnes) {
  Request r;
  r.method = "PUT";
  r.target = "/services/a%2Fb";
  r.headers = {{"X-Jwt-Token", "eyJ.secret"},
               {"X-Signature", ""},
               {"x-signature", "sig"},
               {"Refresh_TOKEN", "r"},
               {"X-Job-Id", "j\n1"}};
  r.body = "{\"a\":\"b\"}\n";
  EXPECT_EQ(LogLine(r),
            R"(PUT /services/a%2Fb X-Jwt-Token="****" X-Signature="" x-signature="****" )"
            R"(Refresh_TOKEN="****" X-Job-Id="j\n1" body="{\"a\":\"b\"}\n")");
}

}  // namespace
}  // namespace kestovan::fake
