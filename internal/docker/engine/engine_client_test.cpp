/*
 * Checks the engine client on three levels. Plain tests cover what is read from the environment
 * and how image references are split; tests with a fake engine serve chosen answers, malformed and
 * oversized ones among them, which a real engine would not give on request; the EngineClientTest
 * fixture then runs containers, networks, pulls and events on a real engine and registry. Most
 * tests point the client at its engine through DOCKER_HOST, so the variables must be set before
 * FromEnvironment() is called, as it reads them once.
 */
#include "internal/docker/engine/engine_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "internal/docker/engine/registry_auth.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/engine/fake_engine.hpp"
#include "tests/support/engine/scoped_engine.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/host_peers/tls_peer.hpp"
#include "tests/support/scoped_env/scoped_env.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

using namespace std::chrono_literals;
using harness::EngineRun;
using harness::MultiplexedFrame;

using test_support::ScopedEnv;

// Each row is one environment with the outcome it must give. A null pointer stands for an unset
// variable, which has to act like an empty one: the first two rows expect the same endpoint.
TEST(EndpointTest, ReadsTheEngineVariables) {
  struct Case {
    const char* host;
    const char* tls_verify;
    std::string base_url;  // empty: refused
    std::string socket;
  };
  const Case cases[] = {
      {nullptr, nullptr, "http://localhost", "/var/run/docker.sock"},
      {"", nullptr, "http://localhost", "/var/run/docker.sock"},
      {"unix:///tmp/engine.sock", nullptr, "http://localhost", "/tmp/engine.sock"},
      {"tcp://10.0.0.1:2375", nullptr, "http://10.0.0.1:2375", ""},
      {"tcp://engine.local", nullptr, "http://engine.local:2375", ""},
      {"tcp://engine.local/", "1", "https://engine.local:2376", ""},
      {"tcp://[::1]:4243", nullptr, "http://[::1]:4243", ""},
      {"ssh://engine.local", nullptr, "", ""},
      {"tcp://", nullptr, "", ""},
      {"tcp://h:port", nullptr, "", ""},
      {"tcp://h:2375/path", nullptr, "", ""},
      {"unix://relative.sock", nullptr, "", ""},
      {"/var/run/docker.sock", nullptr, "", ""},
  };
  // A certificate path in the developer's own environment would turn TLS on by itself and change
  // the http rows to https on port 2376.
  ScopedEnv no_cert_path("DOCKER_CERT_PATH", nullptr);
  for (const auto& c : cases) {
    // Set inside the loop, so the values last for one row and are in place before the variables
    // are read.
    ScopedEnv host("DOCKER_HOST", c.host);
    ScopedEnv verify("DOCKER_TLS_VERIFY", c.tls_verify);
    auto endpoint = EndpointFromEnvironment();
    std::string label = c.host ? c.host : "(unset)";
    if (c.base_url.empty()) {
      ASSERT_FALSE(endpoint.has_value()) << label;
      // The refusal quotes the value as given. The label can serve as that value because every
      // refused row sets a host; "(unset)" appears only with the first row, which succeeds.
      EXPECT_EQ(endpoint.error().message(), fmt::format("unable to parse docker host `{}`", label));
      continue;
    }
    ASSERT_TRUE(endpoint.has_value()) << label << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->base_url, c.base_url) << label;
    EXPECT_EQ(endpoint->unix_socket_path, c.socket) << label;
  }
}

// Leaves key.pem out on purpose: the certificate is found but its key is not, so both paths must
// end up empty while ca_file stays set.
TEST(EndpointTest, CertificatesComeFromTheCertPath) {
  test_support::TempDir temp("kestovan-certs");
  const std::string dir = temp.path().string();
  // Empty files are enough, since the endpoint checks whether they can be read and does not open
  // them.
  for (const char* name : {"/ca.pem", "/cert.pem"})
    std::fclose(std::fopen((dir + name).c_str(), "w"));
  ScopedEnv host("DOCKER_HOST", "tcp://engine.local");
  ScopedEnv cert_path("DOCKER_CERT_PATH", dir.c_str());
  // Unset so that the expected https can come from the certificate path alone.
  ScopedEnv verify("DOCKER_TLS_VERIFY", nullptr);
  ScopedEnv version("DOCKER_API_VERSION", "1.40");
  auto endpoint = EndpointFromEnvironment();
  ASSERT_TRUE(endpoint.has_value());
  // A certificate directory means TLS, verified even though DOCKER_TLS_VERIFY is empty.
  EXPECT_EQ(endpoint->base_url, "https://engine.local:2376");
  EXPECT_EQ(endpoint->ca_file, dir + "/ca.pem");
  // A certificate without its key is not presented.
  EXPECT_EQ(endpoint->cert_file, "");
  EXPECT_EQ(endpoint->key_file, "");
  EXPECT_EQ(endpoint->api_version, "1.40");
}

// An engine behind TLS that requires a client certificate gets DOCKER_CERT_PATH's cert.pem.
TEST(EndpointTest, TheCertPathsClientCertificateIsPresented) {
  // The TLS server depends on the openssl program, so the requirement is stated before anything is
  // started.
  KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("openssl", "openssl"));
  test_support::TempDir peer_dir("kestovan-tls-engine");
  auto server = host_peers::TlsServer::Start(peer_dir.path());
  ASSERT_TRUE(server.has_value()) << server.error().message();
  // A directory apart from the server's own, filled with the three file names that
  // DOCKER_CERT_PATH is searched for.
  test_support::TempDir cert_dir("kestovan-certs");
  namespace fs = std::filesystem;
  fs::copy_file((*server)->ca_file(), cert_dir.path() / "ca.pem");
  fs::copy_file((*server)->client_cert_file(), cert_dir.path() / "cert.pem");
  fs::copy_file((*server)->client_key_file(), cert_dir.path() / "key.pem");
  const std::string address = (*server)->Url("").substr(std::string("https://").size());
  ScopedEnv host("DOCKER_HOST", ("tcp://" + address).c_str());
  ScopedEnv cert_path("DOCKER_CERT_PATH", cert_dir.path().c_str());
  ScopedEnv verify("DOCKER_TLS_VERIFY", nullptr);
  // With a version set, ApiVersion would return it without a request, and no TLS handshake would
  // take place to be tested.
  ScopedEnv version("DOCKER_API_VERSION", nullptr);
  auto client = EngineClient::FromEnvironment();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The peer answers /_ping with its status page and no Api-Version: the oldest version.
  auto negotiated = (*client)->ApiVersion(Context::Background());
  // Success is the actual check: the ping gets through only if the handshake did, with the
  // server's certificate verified and the client's own presented.
  ASSERT_TRUE(negotiated.has_value()) << negotiated.error().message();
  EXPECT_EQ(*negotiated, "1.24");
}

TEST(ImageReferenceTest, SplitsNameAndTag) {
  struct Case {
    std::string reference, name, tag;
  };
  const Case cases[] = {
      {"busybox", "busybox", "latest"},
      {"busybox:1.36", "busybox", "1.36"},
      {"127.0.0.1:5000/team/api", "127.0.0.1:5000/team/api", "latest"},
      {"127.0.0.1:5000/team/api:2", "127.0.0.1:5000/team/api", "2"},
      {"reg.internal/api@sha256:0123abcd", "reg.internal/api", "sha256:0123abcd"},
      {"/envoy:1.35", "/envoy", "1.35"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitImageReference(c.reference), std::pair(c.name, c.tag)) << c.reference;
  }
}

// The third member is passed empty and must be missing from the encoded JSON, not present as an
// empty string.
TEST(RegistryAuthTest, UrlSafeBase64OfThePresentMembers) {
  // {"password":"p?>","username":"u"}: the "?>" gives "/" and "+" in standard Base64.
  EXPECT_EQ(EncodeAuthConfig({"u", "p?>", ""}), "eyJwYXNzd29yZCI6InA_PiIsInVzZXJuYW1lIjoidSJ9");
  // Even an empty configuration gives a non-empty text, so ImagePull, which leaves the header out
  // only for an empty RegistryAuth, would send it.
  EXPECT_EQ(EncodeAuthConfig({}), "e30=");
}

// A fake engine whose every container is unknown, answering /_ping with `version`.
class UnknownContainers : public harness::FakeEngine {
 public:
  // The route accepts whatever version stands in the path, so a test can read from the recorded
  // request which one the client spoke. The captured name is put back into the message to show
  // that it arrived.
  explicit UnknownContainers(std::string version) : FakeEngine(std::move(version)) {
    server().Get(R"(/v[0-9.]+/containers/(.*)/json)", [](const httplib::Request& req,
                                                         httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"message":"No such container: )" + std::string(req.matches[1]) + "\"}",
                      "application/json");
    });
  }
  // Gives the recorded request lines in order, for comparison with a plain list of strings.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& request : requests()) lines.push_back(request.line);
    return lines;
  }
};

// Covers the three outcomes of a negotiation: "1.45" is {1, 45}, above {1, 41}, and is capped;
// "1.30" is below and kept; the row with no version expects the fallback "1.24".
TEST(ApiVersionTest, NegotiatedWithTheEngineAndCapped) {
  struct Case {
    std::string engine, spoken;
  };
  const Case cases[] = {{"1.45", kNewestApiVersion}, {"1.30", "1.30"}, {"", "1.24"}};
  for (const auto& c : cases) {
    UnknownContainers engine(c.engine);
    ScopedEnv host("DOCKER_HOST", engine.Host().c_str());
    // Cleared so that the version has to come from the engine's answer.
    ScopedEnv version("DOCKER_API_VERSION", nullptr);
    auto client = EngineClient::FromEnvironment();
    ASSERT_TRUE(client.has_value());
    // Any versioned call would do. This one is meant to fail, which lets the same request also
    // check that a 404 carries the daemon's text as the message and 404 as the status.
    auto inspected = (*client)->ContainerInspect(Context::Background(), "web");
    ASSERT_FALSE(inspected.has_value());
    EXPECT_EQ(inspected.error().message(), "No such container: web");
    EXPECT_EQ(inspected.error().HttpStatus(), 404);
    // One line is expected although the client pinged as well, so the fake engine's record must
    // leave the ping out.
    EXPECT_EQ(engine.Lines(),
              std::vector<std::string>{"GET /v" + c.spoken + "/containers/web/json"});
  }
}

TEST(ApiVersionTest, TheVariableWinsWithoutAsking) {
  // The engine offers 1.41 while the variable says 1.38, so a request under "/v1.38" can come only
  // from the variable.
  UnknownContainers engine("1.41");
  ScopedEnv host("DOCKER_HOST", engine.Host().c_str());
  ScopedEnv version("DOCKER_API_VERSION", "1.38");
  auto client = EngineClient::FromEnvironment();
  ASSERT_TRUE(client.has_value());
  (void)(*client)->ContainerInspect(Context::Background(), "web");
  EXPECT_EQ(engine.Lines(), std::vector<std::string>{"GET /v1.38/containers/web/json"});
}

// An inspection's typed fields come from its members wherever they stand among the others,
// a wrongly typed member among them or a malformed answer fails the call, and Raw() gives back
// the whole answer.
TEST(InspectionTest, TypedFieldsAmongTheEnginesOtherMembers) {
  harness::FakeEngine engine;
  // The handler captures this by reference, so one route serves a different body for each case. It
  // is assigned only between calls, while no request is being answered.
  std::string answer;
  engine.server().Get(R"(/v[0-9.]+/containers/web/json)",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_content(answer, "application/json");
                      });
  ScopedEnv host("DOCKER_HOST", engine.Host().c_str());
  auto client = EngineClient::FromEnvironment();
  ASSERT_TRUE(client.has_value());

  // Names are repeated on purpose where they must not be picked up: "Labels" under HostConfig,
  // "Name" inside a mount and "IPAddress" beside the networks. A reader that matched a name
  // without minding its place would take the wrong value.
  answer = R"({"Args":["-c"],"Id":"abc","Name":"/web","Image":"sha256:1",
    "Config":{"Env":["A=1"],"Labels":{"a":"1","n":2},"Hostname":"h","Cmd":null},
    "HostConfig":{"NanoCpus":500000000,"Labels":{"not":"these"}},
    "State":{"Status":"running","Running":true,"OOMKilled":false,"ExitCode":0,
             "StartedAt":"2026-01-02T03:04:05Z","Health":{"Status":"healthy"}},
    "Mounts":[{"Type":"bind","Name":"x"}],
    "NetworkSettings":{"Ports":{"80/tcp":null},"IPAddress":"172.17.0.9",
      "Networks":{"web":{"NetworkID":"n1","IPAddress":"10.0.0.2","Aliases":["web","w"]},
                  "bridge":{"NetworkID":"n2","IPAddress":"","Aliases":null}}}})";
  auto inspected = (*client)->ContainerInspect(Context::Background(), "web");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(inspected->ID, "abc");
  EXPECT_EQ(inspected->Name, "/web");
  EXPECT_EQ(inspected->Image, "sha256:1");
  ASSERT_TRUE(inspected->State.has_value());
  EXPECT_EQ(inspected->State->Status, "running");
  EXPECT_TRUE(inspected->State->Running);
  EXPECT_EQ(inspected->State->StartedAt, "2026-01-02T03:04:05Z");
  // The labels come from Config alone, and the number 2 is kept as the text "2" instead of failing
  // the call.
  EXPECT_EQ(inspected->Labels, (std::map<std::string, std::string>{{"a", "1"}, {"n", "2"}}));
  ASSERT_EQ(inspected->Networks.size(), 2u);
  EXPECT_EQ(inspected->Networks.at("web").NetworkID, "n1");
  EXPECT_EQ(inspected->Networks.at("web").IPAddress, "10.0.0.2");
  EXPECT_EQ(inspected->Networks.at("web").Aliases, (std::vector<std::string>{"web", "w"}));
  // A null list of aliases is read as an empty one.
  EXPECT_TRUE(inspected->Networks.at("bridge").Aliases.empty());
  // Compared as parsed JSON, so the members that have no typed field are checked too.
  EXPECT_EQ(inspected->Raw(), nlohmann::json::parse(answer));

  // Each row says whether the answer as a whole can be read. A wrong type fails only in a member
  // that is read: "Id" as 7 does, "Hostname" as 1 does not. Text that is cut off or goes on after
  // the closing brace fails even though "Id" was already complete.
  struct Case {
    std::string answer;
    bool readable;
  } cases[] = {
      {R"({"Id":"abc","State":{"ExitCode":"one"}})", false},
      {R"({"Id":7})", false},
      {R"({"Id":"abc","NetworkSettings":{"Networks":{"web":{"IPAddress":1}}}})", false},
      {R"({"Id":"abc","Config":{"Hostname":1,"Labels":null},"HostConfig":{"Memory":"x"}})", true},
      {R"({"Id":"abc","State":null,"NetworkSettings":null})", true},
      {R"({"Id":"abc",)", false},
      // Members that are not read are skipped past, strings and brackets matched.
      {R"({"Args":["a\"]}", "{["], "Mounts":[{"Source":"/x"},[]],"Id":"abc"})", true},
      {R"({"Id":"abc","Mounts":[{"Source":"/x"})", false},
      {R"({"Id":"abc","Args":"never closed})", false},
      {R"({"Id":"abc"} trailing)", false},
      {R"({"Id":"abc","Config":{"Labels":{"a":}}})", false},
      {R"({"Id":"abc","Name":"a\u00"})", false},
      {R"({"Id":"abc","Name":"cut)", false},
      {"[1,2]", true},
      {"junk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer = c.answer;
    auto read = (*client)->ContainerInspect(Context::Background(), "web");
    EXPECT_EQ(read.has_value(), c.readable);
    if (read) {
      // "[1,2]" is valid JSON without members, so it is accepted and leaves the ID empty; the
      // other readable rows give "abc".
      if (c.answer.starts_with("{")) {
        EXPECT_EQ(read->ID, "abc");
      }
      // No readable row holds a State object or a label, so a value here would be left over or
      // invented.
      EXPECT_FALSE(read->State.has_value());
      EXPECT_TRUE(read->Labels.empty());
    } else {
      // The prefix comes from Read, which shows that the failure was caught and named there; the
      // JSON library's own wording after it is left open.
      EXPECT_TRUE(read.error().message().starts_with(
          "cannot read the engine's answer to the container inspection: "))
          << read.error().message();
    }
  }
}

// Escapes are decoded in the keys and values read, the last of two same members wins, and
// values that are not strings are kept as JSON text among the labels.
TEST(InspectionTest, EscapesAndRepeatedMembers) {
  harness::FakeEngine engine;
  engine.server().Get(R"(/v[0-9.]+/containers/web/json)",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_content(
                            R"({"I\u0064":"a\"b\\","Name":"/w\u00e9b","State":{"Running":true},
                                "State":{"Status":"exited","ExitCode":3.0},
                                "Config":{"Labels":{"k\n":"v\t","o":{"x":[1]},"b":true}}})",
                            "application/json");
                      });
  ScopedEnv host("DOCKER_HOST", engine.Host().c_str());
  auto client = EngineClient::FromEnvironment();
  ASSERT_TRUE(client.has_value());
  auto inspected = (*client)->ContainerInspect(Context::Background(), "web");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(inspected->ID, "a\"b\\");
  EXPECT_EQ(inspected->Name, "/w\u00e9b");
  ASSERT_TRUE(inspected->State.has_value());
  // The second State replaces the first as a whole. Were the two merged, Running would still be
  // true from the first one.
  EXPECT_FALSE(inspected->State->Running);
  EXPECT_EQ(inspected->State->Status, "exited");
  // The answer writes the code as 3.0, which must still fit the integer field.
  EXPECT_EQ(inspected->State->ExitCode, 3);
  EXPECT_EQ(inspected->Labels, (std::map<std::string, std::string>{
                                   {"k\n", "v\t"}, {"o", R"({"x":[1]})"}, {"b", "true"}}));
}

// A container list's typed fields come from each element's members; an element that is not an
// object is an empty summary, and an answer that is not a list, or a wrongly typed member,
// fails the call.
TEST(ContainerListTest, TypedFieldsOfEachElement) {
  harness::FakeEngine engine;
  std::string answer;
  engine.server().Get(R"(/v[0-9.]+/containers/json)",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_content(answer, "application/json");
                      });
  ScopedEnv host("DOCKER_HOST", engine.Host().c_str());
  auto client = EngineClient::FromEnvironment();
  ASSERT_TRUE(client.has_value());

  // The three elements are a full one, the bare number 7 and one whose lists are null. The mounts
  // and networks of the first have no typed field here and must be passed over.
  answer = R"([{"Id":"a1","Names":["/web"],"Image":"img","ImageID":"sha256:1","Command":"sh",
                "Labels":{"kestovan.managed":"true","n":2},"State":"running","Status":"Up 1s",
                "Mounts":[{"Source":"/x"}],"NetworkSettings":{"Networks":{"b":{}}}},
               7, {"Id":"b2","Names":null,"Labels":null}])";
  auto listed = (*client)->ContainerList(Context::Background(), {});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // The element that is no object keeps its place, so the elements after it do not move up.
  ASSERT_EQ(listed->size(), 3u);
  const ContainerSummary& first = listed->front();
  EXPECT_EQ(first.ID, "a1");
  EXPECT_EQ(first.Names, std::vector<std::string>{"/web"});
  EXPECT_EQ(first.Image, "img");
  EXPECT_EQ(first.ImageID, "sha256:1");
  EXPECT_EQ(first.Labels,
            (std::map<std::string, std::string>{{"kestovan.managed", "true"}, {"n", "2"}}));
  EXPECT_EQ(first.State, "running");
  EXPECT_EQ(first.Status, "Up 1s");
  EXPECT_TRUE((*listed)[1].ID.empty());
  EXPECT_EQ((*listed)[2].ID, "b2");
  EXPECT_TRUE((*listed)[2].Names.empty());

  // In order: an object where a list is due, a number as "Id", a null among the names, a list that
  // is not closed, and text after the list. The last two hold a complete first element, so a
  // reader that stopped early would accept them.
  for (const char* refused : {R"({"Id":"a1"})", R"([{"Id":1}])", R"([{"Names":["/a",null]}])",
                              R"([{"Id":"a1"})", R"([{"Id":"a1"}] x)"}) {
    SCOPED_TRACE(refused);
    answer = refused;
    auto read = (*client)->ContainerList(Context::Background(), {});
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().message().starts_with(
        "cannot read the engine's answer to the container list: "))
        << read.error().message();
  }
}

// The fake engine's address, without the engine variables.
Endpoint EndpointOf(const harness::FakeEngine& engine) {
  Endpoint endpoint;
  endpoint.host = engine.Host();
  endpoint.base_url = "http://" + engine.Host().substr(std::string_view("tcp://").size());
  return endpoint;
}

// Answers longer than the 32 MiB any answer is held to: a wait answer is refused while read; a
// log is read to its end and its reader keeps what it wants (here its newest MiB).
TEST(AnswerLimitTest, AnOversizedWaitIsRefusedAndALongLogIsReadToItsEnd) {
  harness::FakeEngine engine;
  // 33 MiB are 34603008 bytes, above the limit of 33554432. Blanks after a JSON value are allowed,
  // so the answer would parse if it were read: only its size can make it fail.
  const std::string filler(33u << 20, ' ');
  engine.server().Post("/v1.41/containers/big/wait",
                       [&](const httplib::Request&, httplib::Response& res) {
                         res.set_content("{\"StatusCode\":0}" + filler, "application/json");
                       });
  std::string log;
  // Each frame of 1 MiB repeats one letter, so what the collector keeps tells which frame it came
  // from. The short stderr frame comes last and proves that reading went on to the end.
  for (int i = 0; i < 33; ++i) log += MultiplexedFrame(1, std::string(1u << 20, 'a' + i % 26));
  log += MultiplexedFrame(2, "the end\n");
  engine.server().Get("/v1.41/containers/big/logs",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_content(log, "application/vnd.docker.raw-stream");
                      });
  EngineClient client(EndpointOf(engine));

  // ContainerWait has no time limit but reads its answer whole, so the limit on the body is what
  // ends it.
  auto waited = client.ContainerWait(Context::Background(), "big", "not-running");
  ASSERT_FALSE(waited.has_value());
  EXPECT_NE(waited.error().message().find("answer body exceeds the limit of 33554432 bytes"),
            std::string::npos)
      << waited.error().message();

  // Keeps the tail, where an exec collects with the default collector. This shows that the limit
  // on the log is the reader's choice and not the client's.
  OutputCollector collector(1u << 20, Keep::kTail);
  auto read = client.ContainerLogs(
      Context::Background(), "big", {.ShowStdout = true, .ShowStderr = true},
      [&](std::string_view piece) { return collector.Feed(piece).has_value(); });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  auto output = collector.Finish();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // The last stdout frame has i = 32, and 32 % 26 is 6, so it is filled with "g". Of 33 MiB one is
  // kept and 32 are counted as dropped. The stderr text is kept on top of the full MiB, so the two
  // streams are limited separately.
  EXPECT_EQ(output->out, std::string(1u << 20, 'a' + 32 % 26));
  EXPECT_EQ(output->err, "the end\n");
  EXPECT_EQ(output->dropped, size_t{32} << 20);
}

// The engine ending the stream (it restarts) is the stream's end, not a failure; a line that is
// no event fails it.
TEST(EventStreamTest, TheEnginesEndIsASuccessAndABadLineAFailure) {
  harness::FakeEngine engine;
  engine.server().Get("/v1.41/events", [](const httplib::Request& req, httplib::Response& res) {
    std::string body = R"({"Type":"container","Action":"die","Actor":{"ID":"c1"}})"
                       "\n";
    // The query decides what is served: without "since" the stream is one good event and its end,
    // with it a line that is not JSON follows.
    if (req.has_param("since")) body += "not an event\n";
    res.set_content(body, "application/json");
  });
  EngineClient client(EndpointOf(engine));

  std::vector<std::string> seen;
  // Returns true each time, so the first stream can end only because the engine closes it.
  auto record = [&](const EventMessage& event) {
    seen.push_back(event.Actor.ID);
    return true;
  };
  auto ended = client.Events(Context::Background(), {}, record);
  EXPECT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{"c1"});

  EventsOptions since;
  since.Since = "1";
  auto failed = client.Events(Context::Background(), since, record);
  // The good event before the bad line is still delivered; the error is found afterwards and
  // decides the result.
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("cannot read an engine event"), std::string::npos)
      << failed.error().message();
}

// The engine answers a pull with 200 before it knows the outcome; a failure arrives as a
// progress line, and stale local images must not make it look like success.
TEST(ImagePullTest, AnErrorLineInsideTheStreamFailsThePull) {
  harness::FakeEngine engine;
  std::string auth_header;
  engine.server().Post("/v1.41/images/create",
                       [&](const httplib::Request& req, httplib::Response& res) {
                         auth_header = req.get_header_value("X-Registry-Auth");
                         // Served with status 200 and lines ending in "\r\n", so the failure is
                         // visible only in the body, and the carriage return must not get in the
                         // way of parsing.
                         res.set_content(
                             "{\"status\":\"Pulling from team/api\"}\r\n"
                             "{\"errorDetail\":{\"message\":\"toomanyrequests: slow down\"},"
                             "\"error\":\"toomanyrequests: slow down\"}\r\n",
                             "application/json");
                       });
  ScopedEnv host("DOCKER_HOST", engine.Host().c_str());
  auto client = EngineClient::FromEnvironment();
  ASSERT_TRUE(client.has_value());
  int progress = 0;
  auto pulled = (*client)->ImagePull(Context::Background(), "reg.internal:5000/team/api:2",
                                     {"e30="}, [&](const nlohmann::json&) { ++progress; });
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().message(), "toomanyrequests: slow down");
  // Both lines are counted: the progress callback runs before the line is checked for an error.
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(auth_header, "e30=");
  ASSERT_EQ(engine.requests().size(), 1u);
  // The name is split at the last colon after the last slash, so ":5000" stays with the registry
  // and "2" becomes the tag.
  EXPECT_EQ(engine.requests()[0].line,
            "POST /v1.41/images/create?fromImage=reg.internal:5000/team/api&tag=2");
}

// --- against the real engine ---------------------------------------------------------------

class EngineClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use client_ and image_
  // without checking them.
  void SetUp() override {
    KESTOVAN_REQUIRE_ENGINE();
    // The macro declares `registry`, which is then copied into the member for the tests to use.
    KESTOVAN_REQUIRE_REGISTRY(registry);
    registry_ = registry;
    auto client = EngineClient::FromEnvironment();
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
    image_ = registry_.marketplace + "/service:1";
    // Creating a container does not pull a missing image, so it is fetched before the tests run.
    auto pulled = client_->ImagePull(ctx_, image_, {});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }

  // Puts the run's token into the name, so a container or network can be traced to the run that
  // made it.
  std::string Name(const std::string& what) const {
    return "0a1b2c3d-" + run_.token() + "-" + what;
  }

  // Creates and starts a container of the service image running `cmd` (the image's idle
  // program when empty).
  std::string Run(const std::string& name, std::optional<std::vector<std::string>> cmd = {}) {
    // The label is what run_.Label() filters on in the list and event tests; a container without
    // it would not be found there.
    ContainerConfig config{.Image = image_, .Labels = {{harness::kRunLabel, run_.token()}}};
    config.Cmd = std::move(cmd);
    auto created = client_->ContainerCreate(ctx_, config, {}, {}, "", name);
    // EXPECT is used because ASSERT cannot return from a function that gives back a value. A
    // failed create returns "", while a failed start is reported but still returns the ID.
    EXPECT_TRUE(created.has_value()) << created.error().message();
    if (!created) return "";
    auto started = client_->ContainerStart(ctx_, created->ID, {});
    EXPECT_TRUE(started.has_value()) << started.error().message();
    return created->ID;
  }

  Context ctx_ = Context::Background();
  EngineRun run_;
  harness::RegistryAccess registry_;
  std::unique_ptr<EngineClient> client_;
  std::string image_;
};

TEST_F(EngineClientTest, SpeaksTheEnginesVersion) {
  auto version = client_->ApiVersion(ctx_);
  ASSERT_TRUE(version.has_value());
  auto engine = harness::Docker({"version", "--format", "{{.Server.APIVersion}}"});
  // The command line tool ends its output with a line break, which is cut off before the
  // comparison.
  std::string expected = engine.out.substr(0, engine.out.find('\n'));
  // Repeats the client's cap by other means. "1.45" gives 1 from the whole text, as stoi stops at
  // the dot, and 45 from the text after it. Skipping two characters relies on a major version of
  // one digit.
  if (std::make_pair(std::stoi(expected), std::stoi(expected.substr(2))) > std::make_pair(1, 41)) {
    expected = kNewestApiVersion;
  }
  EXPECT_EQ(*version, expected);
}

TEST_F(EngineClientTest, UnknownContainersGiveTheDaemonsMessage) {
  std::string name = Name("missing");
  auto stopped = client_->ContainerStop(ctx_, name, {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "No such container: " + name);
  EXPECT_EQ(stopped.error().HttpStatus(), 404);
  // Force does not turn a missing container into a success, so a caller cleaning up has to expect
  // this 404.
  auto removed = client_->ContainerRemove(ctx_, name, {.Force = true});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "No such container: " + name);
  EXPECT_FALSE(client_->ContainerInspect(ctx_, name).has_value());
}

// Creates a container without starting it and reads the settings back from the engine, which shows
// that the request body used the names and nesting the engine understands.
TEST_F(EngineClientTest, CreatesWhatItWasAskedFor) {
  std::string name = Name("create");
  ContainerConfig config{.Image = image_,
                         .Hostname = "kestovan-service-mesh",
                         .Labels = {{harness::kRunLabel, run_.token()}, {"b", "2"}},
                         .Env = {"B=2", "A=1"},
                         .Cmd = std::vector<std::string>{"sh", "-c", "exit 0"},
                         .ExposedPorts = {"8080/tcp"}};
  // Half a CPU and 256 MiB: NanoCpus counts billionths of a CPU and Memory counts bytes. Host port
  // "0" lets the engine pick a free one, so the test does not clash with a port in use.
  HostConfig host{.RestartPolicy = RestartPolicy{"on-failure", 2},
                  .NanoCpus = 500000000,
                  .Memory = 268435456,
                  .Mounts = {{"bind", "/tmp", "/data"}},
                  .PortBindings = {{"8080/tcp", {{"127.0.0.1", "0"}}}}};
  // The network is made before the container that is attached to it, and it shares the container's
  // name, which is why Networks is searched for `name` below.
  ASSERT_TRUE(client_->NetworkCreate(ctx_, name, {.CheckDuplicate = true}).has_value());
  NetworkingConfig networking{.EndpointsConfig = {{name, {}}}};
  auto created = client_->ContainerCreate(ctx_, config, host, networking, "", name);
  ASSERT_TRUE(created.has_value()) << created.error().message();

  auto inspected = client_->ContainerInspect(ctx_, name);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  const nlohmann::json raw = inspected->Raw();
  // The engine puts a slash before the name it was given.
  EXPECT_EQ(inspected->Name, "/" + name);
  EXPECT_EQ(inspected->Labels.at("b"), "2");
  EXPECT_EQ(raw["Config"]["Hostname"], "kestovan-service-mesh");
  EXPECT_EQ(raw["Config"]["Cmd"], nlohmann::json({"sh", "-c", "exit 0"}));
  // The engine adds its own variables after ours; ours keep their order.
  auto env = raw["Config"]["Env"].get<std::vector<std::string>>();
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + 2),
            (std::vector<std::string>{"B=2", "A=1"}));
  EXPECT_EQ(raw["HostConfig"]["NanoCpus"], 500000000);
  EXPECT_EQ(raw["HostConfig"]["Memory"], 268435456);
  EXPECT_EQ(raw["HostConfig"]["RestartPolicy"]["Name"], "on-failure");
  EXPECT_EQ(raw["HostConfig"]["Mounts"][0]["Target"], "/data");
  EXPECT_EQ(raw["HostConfig"]["PortBindings"]["8080/tcp"][0]["HostIp"], "127.0.0.1");
  EXPECT_TRUE(raw["Config"]["ExposedPorts"].contains("8080/tcp"));
  EXPECT_EQ(inspected->Networks.count(name), 1u);
  // Exactly one network: naming one at creation replaces the default bridge instead of adding to
  // it.
  EXPECT_EQ(inspected->Networks.size(), 1u);
}

TEST_F(EngineClientTest, StartWaitLogsAndList) {
  std::string name = Name("logs");
  // The command writes a line to each stream and then exits with 3, a code that cannot be mistaken
  // for a default of 0.
  std::string id =
      Run(name, std::vector<std::string>{"sh", "-c", "echo out; echo err >&2; exit 3"});
  // Waiting for "not-running" also returns when the command has already ended, so a fast exit
  // cannot be missed. It also means that the log is complete before it is read.
  auto waited = client_->ContainerWait(ctx_, id, "not-running");
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(waited->StatusCode, 3);

  OutputCollector collector;
  auto logs = client_->ContainerLogs(
      ctx_, name, {.ShowStdout = true, .ShowStderr = true},
      [&](std::string_view piece) { return collector.Feed(piece).has_value(); });
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  auto output = collector.Finish();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->out, "out\n");
  EXPECT_EQ(output->err, "err\n");

  // A stopped container is listed only with All. The label narrows the list to this run, so
  // exactly one entry can be expected on an engine that has others.
  auto listed = client_->ContainerList(ctx_, {.All = true, .Filters = {{"label", {run_.Label()}}}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Names, std::vector<std::string>{"/" + name});
  EXPECT_EQ((*listed)[0].State, "exited");
  auto state = client_->ContainerInspect(ctx_, name)->State;
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->Running);
  EXPECT_EQ(state->ExitCode, 3);
}

TEST_F(EngineClientTest, StartingARunningContainerIsNoError) {
  std::string id = Run(Name("twice"));
  // Run has already started it, so the engine answers 304, which the client counts as a success.
  EXPECT_TRUE(client_->ContainerStart(ctx_, id, {}).has_value());
  EXPECT_TRUE(client_->ContainerKill(ctx_, id, "SIGHUP").has_value());
  auto stats = client_->ContainerStatsOneShot(ctx_, id);
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_TRUE(stats->contains("memory_stats"));
  // The 5 is sent as the grace period and also added to the request's time limit.
  EXPECT_TRUE(client_->ContainerStop(ctx_, id, {.Timeout = 5}).has_value());
  EXPECT_TRUE(client_->ContainerRemove(ctx_, id, {.Force = true}).has_value());
}

// The command reaches its "echo done" only after head has written the 20 MB, so the text on stderr
// proves that reading went on after the limit was reached.
TEST_F(EngineClientTest, ExecOutputIsDrainedSoTheCommandEnds) {
  std::string id = Run(Name("exec"));
  // 20 MB would block the command on a pipe nobody reads.
  auto exec = client_->ContainerExecCreate(
      ctx_, id, {.Cmd = {"sh", "-c", "head -c 20000000 /dev/zero; echo done >&2; exit 4"}});
  ASSERT_TRUE(exec.has_value()) << exec.error().message();
  auto output = client_->ContainerExecAttach(ctx_, exec->ID, {});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->out.size(), 1u << 20);
  // 1048576 of the 20000000 bytes are kept, which leaves 18951424 counted as dropped.
  EXPECT_EQ(output->dropped, 20000000u - (1u << 20));
  EXPECT_EQ(output->err, "done\n");
  // Asked after the output has ended, when the command is no longer running and its exit code is
  // known.
  auto inspected = client_->ContainerExecInspect(ctx_, exec->ID);
  ASSERT_TRUE(inspected.has_value());
  EXPECT_FALSE(inspected->Running);
  EXPECT_EQ(inspected->ExitCode, 4);
}

TEST_F(EngineClientTest, EventsArriveInOrderAndStopWhenAsked) {
  // The events happen before the client starts to listen, so the engine has to replay them. Times
  // are whole seconds here, and going back one leaves a margin for an event in the current second.
  std::string since = std::to_string(std::time(nullptr) - 1);
  std::string name = Name("events");
  std::string id = Run(name, std::vector<std::string>{"sh", "-c", "exit 2"});
  std::vector<std::string> actions;
  std::string exit_code;
  auto followed = client_->Events(
      ctx_, {.Filters = {{"type", {"container"}}, {"label", {run_.Label()}}}, .Since = since},
      [&](const EventMessage& event) {
        actions.push_back(event.Action);
        // The stream stays open after the last event, so the callback has to end it. Returning
        // false at "die" counts as a success, and nothing after it can be recorded.
        if (event.Action != "die") return true;
        // A copy, because the event is const and operator[] on a map is not.
        auto attributes = event.Actor.Attributes;
        exit_code = attributes["exitCode"];
        EXPECT_EQ(attributes["name"], name);
        EXPECT_EQ(event.Actor.ID, id);
        EXPECT_GT(event.TimeNano, 0);
        return false;
      });
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  // The filters on type and label keep out network events and other containers, which is what
  // allows the comparison with an exact list.
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "start", "die"}));
  EXPECT_EQ(exit_code, "2");
}

TEST_F(EngineClientTest, AnEndedContextEndsTheEventStream) {
  // The callback does not ask to stop and the stream has no time limit of its own, so only the
  // context can end it, here after 300 ms.
  auto [ctx, cancel] = Context::WithTimeout(ctx_, 300ms);
  auto followed = client_->Events(ctx, {.Filters = {{"label", {run_.Label()}}}},
                                  [](const EventMessage&) { return true; });
  ASSERT_FALSE(followed.has_value());
  // The cause must survive the way through Stream and Events, so that callers can tell a deadline
  // from a broken connection.
  EXPECT_TRUE(followed.error().Is(Context::DeadlineExceeded())) << followed.error().message();
}

TEST_F(EngineClientTest, PullsWithAndWithoutCredentials) {
  std::string private_image = registry_.address + "/service:1";
  // The result is ignored because at the start there may be no such image to remove.
  auto remove_local = [&] { (void)client_->ImageRemove(ctx_, private_image, {.Force = true}); };
  remove_local();

  // Without RegistryAuth no credentials header is sent, and the pull fails for that reason.
  auto anonymous = client_->ImagePull(ctx_, private_image, {});
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_NE(anonymous.error().message().find("no basic auth credentials"), std::string::npos)
      << anonymous.error().message();

  auto wrong = client_->ImagePull(
      ctx_, private_image,
      {EncodeAuthConfig({registry_.user, registry_.password + "x", registry_.address})});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("unauthorized"), std::string::npos)
      << wrong.error().message();

  int progress = 0;
  auto right = client_->ImagePull(
      ctx_, private_image,
      {EncodeAuthConfig({registry_.user, registry_.password, registry_.address})},
      [&](const nlohmann::json&) { ++progress; });
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_GT(progress, 0);
  // The image was removed at the start and the two failed pulls brought none, so the one entry
  // found must come from the last pull.
  auto listed = client_->ImageList(ctx_, {.Filters = {{"reference", {private_image}}}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).RepoTags, std::vector<std::string>{private_image});
  remove_local();
}

TEST_F(EngineClientTest, AMissingTagFailsThePull) {
  // SetUp has pulled "/service:1" from the same repository, so the registry and the name are known
  // to work and only the tag can be at fault.
  auto pulled = client_->ImagePull(ctx_, registry_.marketplace + "/service:no-such-tag", {});
  ASSERT_FALSE(pulled.has_value());
  EXPECT_NE(pulled.error().message().find("manifest unknown"), std::string::npos)
      << pulled.error().message();
}

TEST_F(EngineClientTest, NetworksCreateListRemove) {
  std::string name = Name("net");
  auto created = client_->NetworkCreate(
      ctx_, name, {.CheckDuplicate = true, .Labels = {{harness::kRunLabel, run_.token()}}});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The same name again must be refused with 409. No second network is made, so the list below
  // still holds one.
  auto again = client_->NetworkCreate(ctx_, name, {.CheckDuplicate = true});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), fmt::format("network with name {} already exists", name));
  EXPECT_EQ(again.error().HttpStatus(), 409);

  auto listed = client_->NetworkList(ctx_, {.Filters = {{"label", {run_.Label()}}}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Name, name);
  // The ID of the create answer has to match the listed one, since it is what the removal uses.
  EXPECT_EQ(listed->at(0).ID, created->ID);
  EXPECT_EQ(listed->at(0).Labels.at(harness::kRunLabel), run_.token());
  EXPECT_TRUE(client_->NetworkRemove(ctx_, created->ID).has_value());
  // The second removal fails because the network is gone, which also proves that the first one
  // took effect.
  EXPECT_FALSE(client_->NetworkRemove(ctx_, created->ID).has_value());
}

// Calls one after another reuse one connection to the engine's socket, also when they come
// from different threads (each replica's run has its own), and the engine's answers stay
// whole on it.
TEST_F(EngineClientTest, SequentialCallsShareOneConnection) {
  test_support::TempDir dir("kestovan-reuse");
  auto engine = harness::ScopedEngine::Start((dir / "engine.sock").string(), run_.token());
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  // Set after SetUp has made client_, which keeps its own endpoint. Only the client made next goes
  // through the scoped engine.
  ScopedEnv host("DOCKER_HOST", (*engine)->Host().c_str());
  auto client = EngineClient::FromEnvironment();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // Made through client_, so creating and starting the container add nothing to the requests
  // counted below.
  const std::string id = Run(Name("reuse"));
  ASSERT_FALSE(id.empty());
  auto inspectTwice = [&] {
    for (int i = 0; i < 2; ++i) {
      auto inspected = (*client)->ContainerInspect(ctx_, id);
      ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
      EXPECT_EQ(inspected->ID, id);
      // An error answer is mixed in on purpose: its body has to be read fully too, or its remains
      // would spoil the next answer on the shared connection.
      auto missing = (*client)->ContainerInspect(ctx_, Name("missing"));
      ASSERT_FALSE(missing.has_value());
      EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
    }
  };
  inspectTwice();
  // Each thread is joined before the next begins, so the calls never overlap and one connection is
  // enough for them.
  for (int i = 0; i < 3; ++i) std::thread(inspectTwice).join();
  // The lambda makes 2 x 2 = 4 calls and runs 1 + 3 = 4 times, which gives 16. The single extra
  // request shows that the version is negotiated once and then remembered across threads.
  EXPECT_EQ((*engine)->RequestCount(), 1u + 16u) << "the version ping, then every call";
  EXPECT_EQ((*engine)->ConnectionCount(), 1u);
  EXPECT_TRUE(client_->ContainerRemove(ctx_, id, {.Force = true}).has_value());
}

}  // namespace
}  // namespace kestovan::docker
