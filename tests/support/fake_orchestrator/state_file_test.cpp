// The desired-state file, and the standalone program run as the demo runs it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/fake_orchestrator/fake_orchestrator.hpp"
#include "tests/support/fake_orchestrator/test_client.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

// The environment handed to the spawned program. It is declared outside the namespaces, since
// inside them it would name a different variable.
extern char** environ;

namespace kestovan::fake {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_support::TempDir;

// Writes `content` to the file `name` of `dir` and gives its path.
std::string Write(const TempDir& dir, const std::string& name, const std::string& content) {
  const std::string file = (dir / name).string();
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the path is returned. An existing file is overwritten, which lets a test reuse one name.
  std::ofstream(file) << content;
  return file;
}

// The sources sit beside this file; no build setting is needed to find them.
std::string SourceFile(const std::string& name) {
  // The directory comes from the macro KESTOVAN_FAKE_ORCHESTRATOR_SOURCE_DIR, which must be
  // defined when this is compiled.
  return (std::filesystem::path(KESTOVAN_FAKE_ORCHESTRATOR_SOURCE_DIR) / name).string();
}

TEST(FakeStateFileTest, ServesStreamsRoutesAndDefault) {
  auto fake = FakeOrchestrator::Start().value();
  TempDir dir{"fake-orch"};
  // Covers both kinds of stream line: an object becomes "data: " plus compact JSON, a string is
  // sent as it is, and each gets a newline. The PUT route is a queue, the others are single
  // replies.
  const std::string file = Write(dir, "state.json", R"({
    "streams": {"/events": [{"a": "<&>"}, ": note"]},
    "routes": {
      "PUT /a%2Fb": [{"status": "503 Service Unavailable", "body": "no"},
                     {"status": "200 OK", "body": {"ok": true}, "headers": {"X-Extra": "1"}}],
      "GET /text": {"body": "plain", "contentType": "text/plain", "delayMs": 1},
      "GET /drop": {"drop": true}
    },
    "default": {"status": "299 Whatever"}
  })");
  ASSERT_TRUE(ApplyStateFile(*fake, file));

  const auto get = [&](const std::string& line) {
    return Exchange(fake->Port(), line + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  };
  // A string body sets no content type, so none is sent. The object body of the second reply
  // brings application/json with it.
  EXPECT_EQ(get("PUT /a%2Fb"), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\nno");
  EXPECT_EQ(get("PUT /a%2Fb"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Extra: 1\r\n"
            "Content-Length: 11\r\n\r\n{\"ok\":true}");
  EXPECT_EQ(get("GET /text"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nplain");
  EXPECT_EQ(get("GET /drop"), "");
  EXPECT_EQ(get("GET /a/b"), "HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n");

  Stream stream = fake->AddStream("/events");  // the one the file made
  std::string streamed;
  std::thread client([&] { streamed = get("GET /events"); });
  // Close acts on an open connection, so the client has to be connected first. The lines from the
  // file still arrive before the end.
  ASSERT_TRUE(stream.WaitForConnections(1));
  stream.Close();
  client.join();
  // Chunk sizes are hexadecimal: the data line is 6 + 11 + 1 = 18 bytes, written as 12, and the
  // note is 7. The zero chunk shows a clean end.
  EXPECT_THAT(streamed, HasSubstr("\r\n\r\n"
                                  "12\r\ndata: {\"a\":\"<&>\"}\n\r\n"
                                  "7\r\n: note\n\r\n"
                                  "0\r\n\r\n"));
}

TEST(FakeStateFileTest, RefusesFilesThatDoNotFollowTheFormat) {
  TempDir dir{"fake-orch"};
  struct Case {
    const char* content;
    const char* error;
  };
  // The errors come from three places: the JSON parser ("{"), the format checks (unknown keys, bad
  // routes, empty queues), and the JSON library's type errors, as for a numeric status.
  const Case cases[] = {
      {"{", "parse error"},
      {R"({"route": {}})", R"(unknown key "route")"},
      {R"({"routes": {"/x": {}}})", R"(route "/x": expected "METHOD target")"},
      {R"({"routes": {"GET /x": {"satus": "200 OK"}}})",
       R"(route "GET /x": unknown reply key "satus")"},
      {R"({"routes": {"GET /x": []}})", "a reply queue must not be empty"},
      {R"({"routes": {"GET /x": {"status": 200}}})", "type must be string"},
      {R"({"streams": {"/s": "data: x"}})", R"(stream "/s": expected a list of lines)"},
      {R"({"default": 1})", "default: a reply must be an object, not 1"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, because streams and routes are applied one by one and those
    // before the error would remain.
    auto fake = FakeOrchestrator::Start().value();
    const std::string file = Write(dir, "bad.json", c.content);
    const auto applied = ApplyStateFile(*fake, file);
    ASSERT_FALSE(applied) << c.content;
    // Whatever the source of the error, the message starts with the file's path.
    EXPECT_THAT(applied.error().message(), StartsWith(file + ": ")) << c.content;
    EXPECT_THAT(applied.error().message(), HasSubstr(c.error)) << c.content;
  }
  auto fake = FakeOrchestrator::Start().value();
  EXPECT_THAT(ApplyStateFile(*fake, (dir.path() / "missing.json").string()).error().message(),
              HasSubstr("cannot read the file"));
}

// Keeps the sample in step with the parser: a key or value type that the parser does not accept
// fails here.
TEST(FakeStateFileTest, TheSampleIsValid) {
  auto fake = FakeOrchestrator::Start().value();
  const auto applied = ApplyStateFile(*fake, SourceFile("samples/desired-state.json"));
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
}

TEST(FakeProgramTest, ServesTheStateLogsRequestsAndStopsOnSigterm) {
  // The program is built beside this test.
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake-orchestrator")
          .string();
  TempDir dir{"fake-orch"};
  const std::string log = (dir.path() / "requests.log").string();
  const std::string state =
      Write(dir, "state.json", R"({"routes": {"PUT /services": {"status": "204 No Content"}}})");

  int out[2];
  // Close-on-exec keeps both original pipe ends out of the program. The copy made by dup2 below
  // does not inherit that flag, so standard output stays open there.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Uses both option forms, "--name value" and "--name=value". Port 0 asks for a free one.
  std::vector<std::string> args = {program, "--port", "0", "--state=" + state, "--log", log};
  std::vector<char*> argv;
  // The pointers refer into `args`, which must not change until the spawn is done; the list has to
  // end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The parent has closed its own write end, so if the program exits before printing, the read
  // loop below sees the end of the pipe instead of blocking.
  std::string first_line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first_line += c;
  ::close(out[0]);
  ASSERT_THAT(first_line, StartsWith("listening on 127.0.0.1:"));
  // The program prints this line after it has applied the state and set up the log, so the request
  // below is both served and logged.
  const int port = std::stoi(first_line.substr(first_line.rfind(':') + 1));
  ASSERT_GT(port, 0);

  EXPECT_EQ(Exchange(uint16_t(port),
                     "PUT /services HTTP/1.1\r\nX-Jwt-Token: secret\r\nX-Signature:\r\n"
                     "Content-Length: 2\r\nConnection: close\r\n\r\n{}"),
            "HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A program killed by the signal would not count as exited, so this shows that SIGTERM was taken
  // by its sigwait and led to an ordinary return.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::stringstream logged;
  // Read only after the program has ended, so the log is complete.
  logged << std::ifstream(log).rdbuf();
  EXPECT_EQ(logged.str(),
            "PUT /services X-Jwt-Token=\"****\" X-Signature=\"\" Content-Length=\"2\" "
            "Connection=\"close\" body=\"{}\"\n");
  // The program creates the log with mode 0600. A umask can only remove bits, and a common one
  // such as 022 leaves 0600 unchanged.
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace kestovan::fake
