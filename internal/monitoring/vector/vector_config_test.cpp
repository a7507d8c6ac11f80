/*
 * Renders the shipper's and the aggregator's files into temporary directories and judges them by
 * what a reader gets back: parsed YAML, permission bits, or the output of the replay script under
 * real shells. The aggregator's tests send an object-storage record through S3Sinks and then
 * WriteVectorServerConfig, and load the file that results. Expected values come either from
 * literals, from S3Sinks itself, or from the shape of a file rendered from plain values, so that
 * an added key, source or sink shows up as a difference. The script tests first point the rendered
 * script at their own directory, then run it once for each file they expect replayed.
 */
#include "internal/monitoring/vector/vector_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/utils/cmd/run_command.hpp"
#include "internal/utils/cmd/shell.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/monitoring/yaml_shape.hpp"
#include "tests/support/monitoring_fixtures/monitoring_fixtures.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::vector {
namespace {

using monitoring_fixtures::kGroup;
constexpr char kInstance[] = "9f8e7d6c-1111-4222-8333-444455556666";

// Gives the keys of one mapping level as a set, so that a comparison ignores their order but fails
// on an extra key as well as on a missing one.
std::set<std::string> Keys(const YAML::Node& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(entry.first.as<std::string>());
  return keys;
}

// A file that cannot be opened reads as an empty string, so a caller has to check the content to
// notice it.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

using monitoring_fixtures::PermissionBits;

// Returns a new record at each call, so a test can change one field without touching what the
// other tests get.
openapi::EnvironmentMonitoringRunS3Endpoint Endpoint() { return monitoring_fixtures::S3Endpoint(); }

TEST(VectorClientConfig, ShipsBothSourcesTaggedWithTheHostIdsToTheSidecar) {
  test_support::TempDir dir;
  auto written = WriteVectorClientConfig(dir.path(), kGroup, kInstance);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(*written);

  const YAML::Node config = YAML::LoadFile(dir / "vector.yaml");
  EXPECT_EQ(Keys(config), (std::set<std::string>{"sources", "transforms", "sinks"}));
  EXPECT_EQ(Keys(config["sources"]), (std::set<std::string>{"raw_incus", "raw_service"}));
  EXPECT_EQ(config["sources"]["raw_incus"]["type"].as<std::string>(), "vector");
  EXPECT_EQ(config["sources"]["raw_incus"]["address"].as<std::string>(), "0.0.0.0:6000");
  EXPECT_EQ(config["sources"]["raw_service"]["type"].as<std::string>(), "docker_logs");
  EXPECT_EQ(config["sources"]["raw_service"]["include_labels"][0].as<std::string>(),
            "io.kestovan.aggregate-logs=true");

  const YAML::Node transforms = config["transforms"];
  EXPECT_EQ(Keys(transforms), (std::set<std::string>{"service", "incus", "all"}));
  EXPECT_EQ(transforms["service"]["inputs"][0].as<std::string>(), "raw_service");
  const std::string service = transforms["service"]["source"].as<std::string>();
  for (const char* label :
       {"io.kestovan.resource-id", "io.kestovan.service-uuid", "io.kestovan.container-type"}) {
    EXPECT_NE(service.find(label), std::string::npos) << label;
  }
  // The comparison is on the whole program text, final newline included, so an extra statement in
  // the transform would fail it.
  EXPECT_EQ(transforms["incus"]["source"].as<std::string>(), ".container_type = \"incus\"\n");
  EXPECT_EQ(transforms["all"]["inputs"].size(), 2u);
  // Both ids stand between double quotes inside the program text. This is why their form is
  // checked before rendering: a quote within an id would end the string early.
  EXPECT_EQ(
      transforms["all"]["source"].as<std::string>(),
      fmt::format(".environment_uuid = \"{}\"\n.instance_uuid = \"{}\"\n", kGroup, kInstance));

  EXPECT_EQ(Keys(config["sinks"]), (std::set<std::string>{"vector"}));
  EXPECT_EQ(config["sinks"]["vector"]["inputs"][0].as<std::string>(), "all");
  EXPECT_EQ(config["sinks"]["vector"]["address"].as<std::string>(), "kestovan-service-mesh:6000");

  // The same ids render the same text, so the second call finds nothing to write and returns
  // false, which is a success and not an error.
  auto again = WriteVectorClientConfig(dir.path(), kGroup, kInstance);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "an unchanged file is not written again";
}

// An id that could end the VRL text or the YAML line (and so add a source that runs a
// command) is refused before anything is written.
TEST(VectorClientConfig, IdsOutsideTheUuidFormAreRefusedAndNothingIsWritten) {
  // The first two values try to close a quoted string, one to add YAML lines and one to add a
  // statement. The third starts with valid digits, so a check of the beginning alone would let it
  // pass. "g1" fails only because "g" is no hexadecimal digit, and the empty string must not pass
  // as having no bad character.
  const std::vector<std::string> hostile = {
      "a\"\n  evil:\n    type: exec", "abc\"; .x = 1 #", "0a1b}}{{ .InstanceUuid }}", "g1", "",
  };
  for (const std::string& id : hostile) {
    // Each id gets its own directory, so the check for a missing file at the end of the loop
    // speaks for this id alone.
    test_support::TempDir dir;
    auto group = WriteVectorClientConfig(dir.path(), id, kInstance);
    ASSERT_FALSE(group) << id;
    EXPECT_NE(group.error().message().find("invalid environment group uuid"), std::string::npos);
    // The same value moves to the other argument, and the message must name the argument at fault.
    // The existence check below then covers both calls.
    auto instance = WriteVectorClientConfig(dir.path(), kGroup, id);
    ASSERT_FALSE(instance) << id;
    EXPECT_NE(instance.error().message().find("invalid instance uuid"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "vector.yaml")) << id;
  }
  test_support::TempDir dir;
  // Eight digits are enough here: the form limits which characters may appear, not the length or
  // the place of the dashes.
  EXPECT_TRUE(WriteVectorClientConfig(dir.path(), "0a1b2c3d", "9F8E7D6C"))
      << "uuids without dashes, in either case, are ids too";
}

// The variable belongs to the whole process, so the test starts by removing it and removes it
// again at the end; otherwise later tests in this binary would see its last value.
TEST(VectorClientConfig, TheEngineSocketIsTheSettingUnlessItIsEmpty) {
  unsetenv("DOCKER_SOCKET_PATH");
  EXPECT_EQ(DockerSocketPath(), "/var/run/docker.sock");
  setenv("DOCKER_SOCKET_PATH", "", 1);
  EXPECT_EQ(DockerSocketPath(), "/var/run/docker.sock");
  setenv("DOCKER_SOCKET_PATH", "/run/user/1000/docker.sock", 1);
  EXPECT_EQ(DockerSocketPath(), "/run/user/1000/docker.sock");
  unsetenv("DOCKER_SOCKET_PATH");
}

TEST(VectorServerSinks, KeyPrefixesAndEndpointFollowTheRunsObjectStorage) {
  // The order of the result matters to the tests in this file: index 0 is the archive of all
  // lines, index 1 the one for load-balancer lines.
  const std::vector<S3Endpoint> sinks = S3Sinks(Endpoint());
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[0],
            (S3Endpoint{.Input = "vector",
                        .Name = "kestovan-s3",
                        .Region = "eu-west-3",
                        .Endpoint = "https://s3.example.com",
                        .AccessKeyId = "AKIDEXAMPLE",
                        .SecretAccessKey = "wJkqi/BMdlXLMW+Y3JJHQD",
                        .Bucket = "logs",
                        .Path = "kestovan/group-a/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M"}));
  // Only the fields that set this archive apart are compared here; its endpoint is compared in the
  // loop below.
  EXPECT_EQ(sinks[1].Input, "lb");
  EXPECT_EQ(sinks[1].Name, "lb-s3");
  EXPECT_EQ(sinks[1].Path,
            "kestovan/group-a/accesslogs/{{ service_id }}/%Y/%m/%d/{{ container_name }}_%F-%H-%M");

  // The first two fields go into the record, the last two are what must come out of S3Sinks.
  struct Case {
    std::string endpointUrl, pathPrefix, endpoint, applogs;
  };
  // In the last row the prefix "a%sb%%" holds three percent signs and comes out as "a%%sb%%%%"
  // with six, while the single "%" of "%Y/%m/%d" stays as it is, because only the prefix is
  // escaped.
  const std::vector<Case> cases = {
      // An empty prefix leaves an empty path segment.
      {"s3.example.com", "", "https://s3.example.com",
       "kestovan//applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M"},
      // A scheme already given is kept, never doubled.
      {"https://s3.example.com:9000", "p", "https://s3.example.com:9000",
       "kestovan/p/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M"},
      {"http://127.0.0.1:4568", "p", "http://127.0.0.1:4568",
       "kestovan/p/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M"},
      // The prefix's own percent signs are neither a format nor the aggregator's time items.
      {"s3.example.com", "a%sb%%", "https://s3.example.com",
       "kestovan/a%%sb%%%%/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M"},
  };
  for (const Case& c : cases) {
    auto endpoint = Endpoint();
    endpoint.EndpointUrl = c.endpointUrl;
    endpoint.PathPrefix = c.pathPrefix;
    const auto got = S3Sinks(endpoint);
    EXPECT_EQ(got[0].Endpoint, c.endpoint) << c.endpointUrl;
    EXPECT_EQ(got[1].Endpoint, c.endpoint) << c.endpointUrl;
    EXPECT_EQ(got[0].Path, c.applogs) << c.pathPrefix;
  }
}

// Holds one directory for the length of a test, so a second Render meets the file that the first
// one left. The tests of the file mode and of the shape build on this.
class VectorServerConfig : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because the fatal ASSERT macros need a function that returns void. After a
  // failed write the method still goes on to load the file.
  YAML::Node Render(const openapi::EnvironmentMonitoringRunS3Endpoint& endpoint) {
    auto written = WriteVectorServerConfig(dir_.path(), S3Sinks(endpoint));
    EXPECT_TRUE(written) << written.error().message();
    return YAML::LoadFile(dir_ / "vector.yaml");
  }

  test_support::TempDir dir_;
};

TEST_F(VectorServerConfig, ReceivesReplaysStoresAndArchives) {
  const YAML::Node config = Render(Endpoint());
  EXPECT_EQ(Keys(config), (std::set<std::string>{"sources", "transforms", "sinks"}));
  const YAML::Node sources = config["sources"];
  EXPECT_EQ(Keys(sources), (std::set<std::string>{"vector", "backup_restore"}));
  EXPECT_EQ(sources["vector"]["address"].as<std::string>(), "0.0.0.0:6000");
  EXPECT_EQ(sources["backup_restore"]["type"].as<std::string>(), "exec");
  // The command is a list of two words, and the second is kBackupPath joined with
  // kRestoreScriptName. Changing either constant means changing the template too, or the
  // aggregator would look for the script in the wrong place.
  EXPECT_EQ(sources["backup_restore"]["command"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"sh", "/data/backups/.restore.sh"}));
  // Each line the script prints is decoded as a JSON event, so stderr has to stay out of the
  // stream, as the next check demands.
  EXPECT_EQ(sources["backup_restore"]["decoding"]["codec"].as<std::string>(), "json");
  EXPECT_FALSE(sources["backup_restore"]["include_stderr"].as<bool>());
  // In scheduled mode the command is started again and again at an interval. This fits a script
  // that replays one file per run and then ends.
  EXPECT_EQ(sources["backup_restore"]["mode"].as<std::string>(), "scheduled");

  const YAML::Node transforms = config["transforms"];
  EXPECT_EQ(transforms["deduplicate_vector_backups"]["type"].as<std::string>(), "dedupe");
  // Live and replayed events meet in one dedupe step, so an event that arrives both ways can be
  // dropped before it reaches the log store.
  EXPECT_EQ(transforms["deduplicate_vector_backups"]["inputs"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"vector", "backup_restore"}));
  EXPECT_EQ(transforms["lb"]["type"].as<std::string>(), "filter");
  EXPECT_EQ(transforms["lb"]["condition"].as<std::string>(),
            ".service_id == \"load-balancer\" || .service_id == \"custom-load-balancer\"");

  const YAML::Node sinks = config["sinks"];
  EXPECT_EQ(Keys(sinks), (std::set<std::string>{"victorialogs", "kestovan-s3", "lb-s3"}));
  EXPECT_EQ(sinks["victorialogs"]["uri"].as<std::string>(),
            "http://kestovan-service-mesh:7428/insert/jsonline?_stream_fields=host,"
            "container_name&_msg_field=message&_time_field=timestamp");
  // The store reads behind the dedupe step, whereas the archive checked below reads the "vector"
  // source directly. Replayed events therefore reach the store but are not archived again by that
  // sink.
  EXPECT_EQ(sinks["victorialogs"]["inputs"][0].as<std::string>(), "deduplicate_vector_backups");
  EXPECT_EQ(sinks["victorialogs"]["encoding"]["only_fields"].size(), 11u);
  EXPECT_FALSE(sinks["victorialogs"]["healthcheck"]["enabled"].as<bool>());

  const YAML::Node archive = sinks["kestovan-s3"];
  EXPECT_EQ(archive["type"].as<std::string>(), "aws_s3");
  EXPECT_EQ(archive["inputs"][0].as<std::string>(), "vector");
  EXPECT_EQ(archive["region"].as<std::string>(), "eu-west-3");
  EXPECT_EQ(archive["endpoint"].as<std::string>(), "https://s3.example.com");
  EXPECT_EQ(archive["bucket"].as<std::string>(), "logs");
  EXPECT_EQ(archive["auth"]["access_key_id"].as<std::string>(), "AKIDEXAMPLE");
  EXPECT_EQ(archive["auth"]["secret_access_key"].as<std::string>(), "wJkqi/BMdlXLMW+Y3JJHQD");
  EXPECT_EQ(archive["key_prefix"].as<std::string>(),
            "kestovan/group-a/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M");
  EXPECT_EQ(archive["batch"]["timeout_secs"].as<int>(), 60);
  EXPECT_EQ(archive["filename_extension"].as<std::string>(), "log.gz");
  // With an empty time format and no uuid, the object's name comes from the key prefix and the
  // extension alone. A prefix ending in "kestovan_%F-%H-%M" gives, for example,
  // "kestovan_2024-01-02-10-15.log.gz".
  EXPECT_EQ(archive["filename_time_format"].as<std::string>(), "");
  EXPECT_FALSE(archive["filename_append_uuid"].as<bool>());
  EXPECT_EQ(archive["encoding"]["only_fields"].size(), 9u);
  EXPECT_EQ(sinks["lb-s3"]["inputs"][0].as<std::string>(), "lb");
  EXPECT_EQ(sinks["lb-s3"]["key_prefix"].as<std::string>(),
            "kestovan/group-a/accesslogs/{{ service_id }}/%Y/%m/%d/{{ container_name }}_%F-%H-%M");
}

// The path prefix is text of the object storage, never the aggregator's placeholders: its "%"
// are literal ("%%"), and braces, which the aggregator cannot write literally, cost the two
// archives and nothing else.
TEST_F(VectorServerConfig, ThePathPrefixIsNeverReadAsThePlaceholdersOfTheAggregator) {
  struct Case {
    std::string prefix, applogs, accesslogs;
  };
  // "team%Y" would turn into a year if left unescaped, and "50%" puts the sign directly before the
  // "/" that follows the prefix. The single braces of "a{b}c" are no placeholder, so they pass
  // unchanged and both archives stay.
  const std::vector<Case> literal = {
      {"team%Y", "kestovan/team%%Y/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M",
       "kestovan/team%%Y/accesslogs/{{ service_id }}/%Y/%m/%d/{{ container_name }}_%F-%H-%M"},
      {"50%", "kestovan/50%%/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M",
       "kestovan/50%%/accesslogs/{{ service_id }}/%Y/%m/%d/{{ container_name }}_%F-%H-%M"},
      {"a{b}c", "kestovan/a{b}c/applogs/_all/%Y/%m/%d/kestovan_%F-%H-%M",
       "kestovan/a{b}c/accesslogs/{{ service_id }}/%Y/%m/%d/{{ container_name }}_%F-%H-%M"},
  };
  for (const Case& c : literal) {
    auto endpoint = Endpoint();
    endpoint.PathPrefix = c.prefix;
    const YAML::Node sinks = Render(endpoint)["sinks"];
    EXPECT_EQ(sinks["kestovan-s3"]["key_prefix"].as<std::string>(), c.applogs) << c.prefix;
    EXPECT_EQ(sinks["lb-s3"]["key_prefix"].as<std::string>(), c.accesslogs) << c.prefix;
  }

  // Builds the expected shape from a normal render by dropping the lines of the two archives. What
  // is left must match a file rendered without them, which proves that sources, transforms and the
  // log store are unaffected.
  Render(Endpoint());
  std::vector<std::string> without_archives;
  for (const std::string& line : monitoring::testing::YamlFileShape(dir_ / "vector.yaml")) {
    if (!line.starts_with("sinks.kestovan-s3") && !line.starts_with("sinks.lb-s3")) {
      without_archives.push_back(line);
    }
  }
  // An opening pair and a closing pair are each enough to refuse the prefix; they need not form a
  // whole placeholder.
  for (const std::string prefix : {"team{{ message }}", "{{", "a}}b"}) {
    // Created anew for each prefix, so that the count of one below belongs to this render. Two
    // archives are dropped, but only one line is logged.
    test_support::LogCapture logs;
    auto endpoint = Endpoint();
    endpoint.PathPrefix = prefix;
    const YAML::Node config = Render(endpoint);
    EXPECT_EQ(Keys(config["sinks"]), (std::set<std::string>{"victorialogs"})) << prefix;
    EXPECT_EQ(monitoring::testing::YamlShape(config), without_archives) << prefix;
    EXPECT_EQ(logs.CountContaining("[VectorServer] Object-storage archives left out: the path "
                                   "prefix " +
                                   text::Quote(prefix) + " holds template braces"),
              1u)
        << prefix;
  }
}

// The file carries the secret key: 0600 whatever mode an earlier file had.
TEST_F(VectorServerConfig, TheFileWithTheSecretKeyIsOwnerOnlyAtEveryWrite) {
  Render(Endpoint());
  EXPECT_EQ(PermissionBits(dir_ / "vector.yaml"), 0600u);
  ::chmod((dir_ / "vector.yaml").c_str(), 0644);
  // The secret must differ from the first render. With equal content the file would not be written
  // again, and the loosened mode would not be put to the test.
  auto endpoint = Endpoint();
  endpoint.SecretAccessKey = "another";
  Render(endpoint);
  EXPECT_EQ(PermissionBits(dir_ / "vector.yaml"), 0600u);
}

// Every value from the orchestrator reads back unchanged from its own field, and the file keeps
// its shape: no quote, line break or template marker adds a key, a source or a sink.
TEST_F(VectorServerConfig, HostileObjectStorageValuesNeverChangeTheStructure) {
  Render(Endpoint());
  // The reference shape comes from plain values; each render below must give the same one,
  // whatever text its fields hold.
  const std::vector<std::string> shape = monitoring::testing::YamlFileShape(dir_ / "vector.yaml");
  std::vector<std::string> hostile = monitoring::testing::HostileValues();
  // Tries to close the quoted scalar and continue with an indented source that runs a command.
  hostile.push_back("x\"\n  evil:\n    type: exec\n    command: [\"sh\", \"-c\", \"id\"]");
  // Adds non-ASCII text in UTF-8, among it the line separator U+2028, which YAML 1.1 counts as a
  // line break, then a tab and percent signs.
  hostile.push_back("caf\xc3\xa9 \xe2\x80\xa8 \t%%");
  using S3 = openapi::EnvironmentMonitoringRunS3Endpoint;
  for (const std::string& value : hostile) {
    // Member pointers put the value into one field at a time while the others keep their normal
    // content, so a failure points to a single field.
    for (auto field : {&S3::Region, &S3::BucketName, &S3::AccessKeyId, &S3::SecretAccessKey,
                       &S3::PathPrefix, &S3::EndpointUrl}) {
      auto endpoint = Endpoint();
      endpoint.*field = value;
      const YAML::Node config = Render(endpoint);
      const std::vector<S3Endpoint> sinks = S3Sinks(endpoint);
      if (sinks.empty()) {
        // Template braces in the prefix cost the archives (see the test above).
        EXPECT_TRUE(field == &S3::PathPrefix) << value;
        EXPECT_EQ(Keys(config["sinks"]), (std::set<std::string>{"victorialogs"})) << value;
        continue;
      }
      EXPECT_EQ(monitoring::testing::YamlShape(config), shape) << value;
      // Index 1 is the archive named "lb-s3", the sink read on the next line. The other archive is
      // covered here by the shape comparison only.
      const S3Endpoint expected = sinks[1];
      const YAML::Node sink = config["sinks"]["lb-s3"];
      EXPECT_EQ(sink["region"].as<std::string>(), expected.Region);
      EXPECT_EQ(sink["bucket"].as<std::string>(), expected.Bucket);
      EXPECT_EQ(sink["endpoint"].as<std::string>(), expected.Endpoint);
      EXPECT_EQ(sink["auth"]["access_key_id"].as<std::string>(), expected.AccessKeyId);
      EXPECT_EQ(sink["auth"]["secret_access_key"].as<std::string>(), expected.SecretAccessKey);
      EXPECT_EQ(sink["key_prefix"].as<std::string>(), expected.Path);
    }
  }
}

// The rendered script, run by the shells the aggregator's image may have, on a directory of
// the test's own in place of the container's "/data/backups".
class RestoreScript : public ::testing::TestWithParam<std::string> {
 protected:
  // Writes the script as usual, then swaps the container's directory in its text for the test's
  // own. Everything else that runs is the rendered script itself.
  void SetUp() override {
    auto written = WriteRestoreScript(dir_.path());
    ASSERT_TRUE(written) << written.error().message();
    std::string script = Read(dir_ / ".restore.sh");
    // The quotes are part of the searched text, so a whole shell word is replaced by another one
    // that ShellQuote makes. If the template writes the directory differently, the assertion below
    // stops the test before any script runs.
    const std::string fixed = "'/data/backups'";
    const size_t at = script.find(fixed);
    ASSERT_NE(at, std::string::npos) << script;
    script.replace(at, fixed.size(), cmd::ShellQuote(dir_.path().string()));
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a shell opens the file.
    std::ofstream(dir_ / ".restore.sh", std::ios::trunc) << script;
  }

  // The shell's name is left unquoted on purpose: "busybox sh" has to split into a program and its
  // argument. The script's path is quoted, since it must stay one word.
  cmd::CommandResult RunOnce() {
    return cmd::RunCommand(GetParam() + " " + cmd::ShellQuote((dir_ / ".restore.sh").string()));
  }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
  }

  test_support::TempDir dir_;
};

TEST_P(RestoreScript, ReplaysTheLastFileInSortingOrderOncePerRunAndRemovesIt) {
  Write("2024-01-01.log", "{\"message\":\"first\"}\n");
  Write("2024-01-03.log", "{\"message\":\"plain\"}\n");
  // Named like a compressed file but holding plain text: the script must print it as it is instead
  // of failing on it.
  Write("plain-not-gzip.gz", "{\"message\":\"not really gzip\"}\n");
  Write("2024-01-02.json", "{\"message\":\"zipped\"}\n");
  // gzip replaces the file with "2024-01-02.json.gz", so the directory holds four files to replay,
  // one of them really compressed.
  ASSERT_TRUE(cmd::RunCommand("gzip " + cmd::ShellQuote((dir_ / "2024-01-02.json").string())).ok());

  // Names sort with digits before letters, so "plain-not-gzip.gz" is last and goes first, followed
  // by the dates from 03 down to 01. The fifth run finds nothing left and must still succeed, with
  // empty output.
  const std::vector<std::string> expected = {
      "{\"message\":\"not really gzip\"}\n", "{\"message\":\"plain\"}\n",
      "{\"message\":\"zipped\"}\n", "{\"message\":\"first\"}\n", ""};
  for (const std::string& output : expected) {
    const cmd::CommandResult run = RunOnce();
    ASSERT_TRUE(run.ok()) << run.error_output;
    EXPECT_EQ(run.output, output);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".restore.sh")) << "the script never replays itself";
  size_t left = 0;
  // The iterator also lists names that start with a dot, so the one remaining entry is the script,
  // and all four replayed files are gone.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++left;
  }
  EXPECT_EQ(left, 1u);
}

// The directory is the only entry besides the script. The run must pass over it, print nothing,
// succeed and leave it in place.
TEST_P(RestoreScript, ADirectoryIsNotAFileToReplay) {
  std::filesystem::create_directory(dir_ / "zz-directory");
  const cmd::CommandResult run = RunOnce();
  ASSERT_TRUE(run.ok()) << run.error_output;
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "zz-directory"));
}

// Test names may hold only letters, digits and underscores, so "busybox sh" cannot serve as one.
// The names are chosen by position, so a change to the list of shells needs a change here too.
INSTANTIATE_TEST_SUITE_P(Shells, RestoreScript, ::testing::Values("dash", "busybox sh"),
                         [](const auto& info) { return info.index == 0 ? "dash" : "busybox"; });

}  // namespace
}  // namespace kestovan::vector
