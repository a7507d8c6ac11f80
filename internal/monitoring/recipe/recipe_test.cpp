// The recipe's decisions against a recording engine: what is asked, signalled and (re)created
// for each answer of the engine, with the texts and errors of each way out.
#include "internal/monitoring/recipe/recipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "tests/support/monitoring/fake_engine_test.hpp"

namespace kestovan::monitoring {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kName[] = "0a1b2c3d-monitoring-mimir-0a1b2c3d";

// Runs the recipe against the fixture's recording engine. Tests steer it by setting the results
// the fake returns and then read back its `calls` and `runs`.
class RecipeTest : public testing::FakeEngineTest {
 protected:
  // One argument and two volumes; the record test spells these values out again, so change both
  // together.
  static ContainerSpec Spec() {
    return {"MIMIR",
            {"-config.file=/etc/mimir/mimir.yml"},
            {Volume("mimir", "/etc/mimir"), Volume("data", "/data/mimir")}};
  }

  // Holds a copy of the engine_ pointer, so tests must change the object behind engine_, not
  // replace the pointer. Giving only the tag leaves the other texts at their defaults: a start
  // line is logged and a failed restart check is wrapped.
  Recipe recipe_{engine_, kMimir, {"[Mimir]"}};
};

TEST_F(RecipeTest, TheContainerRecordHoldsTheImageHostNameArgumentsAndVolumesOnly) {
  // Set after the fixture is built, so the test also shows that the version is looked up when the
  // record is made. It is unset before the first assertion, because an early exit would leave the
  // variable set for later tests.
  setenv("KESTOVAN_DOCKER_MIMIR_IMAGE_VERSION", "2.18-rc", 1);
  const auto built = recipe_.ContainerRecord(kName, Spec());
  unsetenv("KESTOVAN_DOCKER_MIMIR_IMAGE_VERSION");
  ASSERT_TRUE(built) << built.error().message();
  const auto& record = *built;
  EXPECT_EQ(record.ServiceUuid, "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d");
  EXPECT_EQ(record.ServiceId, "monitoring-mimir");
  EXPECT_EQ(record.ServiceName, "monitoring-mimir");
  const auto& docker = record.ServiceConfiguration.Docker;
  EXPECT_EQ(docker.Image, "registry.test/mimir");
  EXPECT_EQ(docker.ImageVersion, "2.18-rc");
  EXPECT_EQ(docker.Hostname, kName);
  EXPECT_EQ(docker.Args, R"(["-config.file=/etc/mimir/mimir.yml"])");
  // From here on, fields the recipe must leave alone are checked as well as those it fills;
  // Volume, for one, sets a name and a path but no host path.
  EXPECT_THAT(docker.Command, IsEmpty());
  ASSERT_EQ(record.Volumes.size(), 2u);
  EXPECT_EQ(record.Volumes[0].Name, "mimir");
  EXPECT_EQ(record.Volumes[0].Path, "/etc/mimir");
  EXPECT_THAT(record.Volumes[0].FullHostPath, IsEmpty());
  EXPECT_EQ(record.Volumes[1].Path, "/data/mimir");
  EXPECT_THAT(record.Ports, IsEmpty());
  EXPECT_THAT(record.Links, IsEmpty());
  EXPECT_THAT(record.EnvironmentVariables, IsEmpty());

  // No argument list: no Args at all.
  const auto bare = recipe_.ContainerRecord(kName, {"MIMIR", {}, {}});
  // Guards the empty case of the argument list, which would otherwise show up as the text "[]".
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_THAT(bare->ServiceConfiguration.Docker.Args, IsEmpty());
}

// An argument with bytes that are not UTF-8 (an orchestrator value such as a retention size)
// has no JSON form: the run ends with an error naming it, before the engine is asked anything.
TEST_F(RecipeTest, AnArgumentThatIsNotUtf8EndsTheRunBeforeTheEngine) {
  struct Case {
    const char* what;
    std::string arg;
    const char* quoted;  // the argument in the error
  };
  // A \x escape swallows every hex digit after it, so each raw byte must be followed by a non-hex
  // character or the end of the literal; in "5\x80GB" the G ends it. The three cases are a
  // continuation byte with no lead, a lead byte missing its second byte, and 0xc0 0xaf, a two-byte
  // spelling of "/" that UTF-8 forbids. The raw strings hold the backslashes as the quoted error
  // prints them.
  const Case cases[] = {
      {"stray continuation byte", "-retention.maxDiskSpaceUsageBytes=5\x80GB",
       R"("-retention.maxDiskSpaceUsageBytes=5\x80GB")"},
      {"sequence cut short", "-retentionPeriod=30d\xc3", R"("-retentionPeriod=30d\xc3")"},
      {"overlong form", "-x=\xc0\xaf", R"("-x=\xc0\xaf")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The engine is shared by all cases, so calls left by one would fail the emptiness check of
    // the next.
    engine_->calls.clear();
    // The bad argument comes second, behind a valid one, so the expected "argument 2" proves the
    // position is counted and starts at 1.
    const ContainerSpec spec{"MIMIR", {"-config.file=/etc/mimir/mimir.yml", c.arg}, {}};
    auto built = recipe_.ContainerRecord(kName, spec);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              std::string("argument 2 of container ") + kName + " is not valid UTF-8: " + c.quoted);
    // Passing true leaves a reload owed in recipe_ after each case. That does not disturb the
    // following ones, because the record is refused before the reload flag is looked at.
    auto run = recipe_.StartOrReload(kName, spec, true);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), built.error().message());
    EXPECT_THAT(engine_->calls, IsEmpty());
  }
  // Valid text beyond ASCII passes as it is.
  auto accented = recipe_.ContainerRecord(kName, {"MIMIR", {"-name=d\xc3\xa9j\xc3\xa0"}, {}});
  ASSERT_TRUE(accented) << accented.error().message();
  // The accented letters stay as raw UTF-8 bytes, since dump() escapes non-ASCII characters only
  // when asked to.
  EXPECT_EQ(accented->ServiceConfiguration.Docker.Args, "[\"-name=d\xc3\xa9j\xc3\xa0\"]");
}

// Every answer of the engine, with and without a changed file.
TEST_F(RecipeTest, ReloadsBySignalAndRecreatesOnlyWhenItMust) {
  struct Case {
    const char* what;
    bool needsRestart;
    bool changed;
    bool signalFails;
    std::vector<std::string> calls;  // after the re-creation check
    bool forced;                     // the signal-failure texts
  };
  const std::string check =
      std::string("NeedsContainerRestart ") + kName + " fresh=true outdated=false";
  const std::string hup = std::string("SendSignalToContainer ") + kName + " SIGHUP";
  const std::string run = std::string("RunContainer ") + kName;
  // In the third row the engine sees no need for a restart, the change triggers SIGHUP, its
  // failure turns `recreate` on, and RunContainer follows: check, hup, run. The last row has a
  // change too but skips the signal, because the restart answer already asks for a new container.
  for (const Case& c : std::vector<Case>{
           {"nothing changed", false, false, false, {check}, false},
           {"a file changed", false, true, false, {check, hup}, false},
           {"the signal failed", false, true, true, {check, hup, run}, true},
           {"the container must be re-created", true, false, false, {check, run}, false},
           {"re-created after a change: no signal", true, true, false, {check, run}, false},
       }) {
    SCOPED_TRACE(c.what);
    // Engine, recipe and log capture are new for each row, so neither an owed reload nor earlier
    // calls and lines can leak into the next.
    auto engine = std::make_shared<docker::FakeProxyEngine>();
    engine->needsRestart = c.needsRestart;
    if (c.signalFails) engine->signalResult = Failf("Container {} is not running", kName);
    Recipe recipe(engine, kMimir, {"[Mimir]"});
    test_support::LogCapture logs;

    ASSERT_TRUE(recipe.StartOrReload(kName, Spec(), c.changed).has_value());
    EXPECT_EQ(engine->calls, c.calls);
    const auto lines = logs.Lines();
    const std::string failed = std::string("[Mimir] Failed to send signal SIGHUP to container ") +
                               kName + ": Container " + kName + " is not running";
    if (c.forced) {
      EXPECT_THAT(lines, Contains(HasSubstr(failed)));
      EXPECT_THAT(lines, Contains(HasSubstr("[Mimir] => force restart")));
    } else {
      EXPECT_THAT(lines, Not(Contains(HasSubstr("force restart"))));
    }
    // Covers both ways to a re-creation, the one the engine asked for and the one forced by a
    // failed signal; each must log exactly one start line.
    const bool recreated = !engine->runs.empty();
    EXPECT_EQ(logs.CountContaining(std::string("[Mimir] Start container ") + kName),
              recreated ? 1u : 0u);
    if (recreated) {
      const auto& r = engine->runs.back();
      EXPECT_FALSE(r.managed);
      EXPECT_FALSE(r.aggregateLogs);
      ASSERT_TRUE(r.restartPolicy.has_value());
      EXPECT_EQ(r.restartPolicy->Name, "unless-stopped");
      EXPECT_EQ(r.restartPolicy->MaximumRetryCount, 0);
      EXPECT_EQ(r.service.ServiceConfiguration.Docker.Hostname, kName);
    }
  }
}

// A change whose reload failed is owed: the next run, with no file changed, reloads; once that
// succeeded nothing is owed. A new Recipe, as after a restart of the worker, owes nothing.
TEST_F(RecipeTest, AFailedReloadIsTakenUpByTheNextRunWithoutAChange) {
  struct Case {
    const char* what;
    std::function<void(docker::FakeProxyEngine&)> fail;
  };
  const std::string check =
      std::string("NeedsContainerRestart ") + kName + " fresh=true outdated=false";
  const std::string hup = std::string("SendSignalToContainer ") + kName + " SIGHUP";
  const Case cases[] = {
      {"the re-creation check failed",
       [](docker::FakeProxyEngine& e) { e.needsRestart = Failf("engine unreachable"); }},
      {"the signal and the re-creation failed",
       [](docker::FakeProxyEngine& e) {
         // Both results must fail. With the signal alone failing, the re-creation would succeed,
         // settle the change and leave nothing owed.
         e.signalResult = Failf("engine unreachable");
         e.runResult = Failf("engine unreachable");
       }},
  };
  for (const Case& c : cases) {
    // Each failure is played twice: once with the same Recipe carrying on, once with a new one
    // that has no memory of the change.
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (restart ? ", restarted" : ""));
      // The same engine object serves both halves of the case. Assigning a new value to it later
      // clears the failures and the recorded calls while the recipe keeps its pointer.
      auto engine = std::make_shared<docker::FakeProxyEngine>();
      c.fail(*engine);
      auto recipe = std::make_unique<Recipe>(engine, kMimir, RecipeTexts{"[Mimir]"});
      // The only run that reports a change; it has to fail so that the reload stays owed.
      ASSERT_FALSE(recipe->StartOrReload(kName, Spec(), true).has_value());

      *engine = docker::FakeProxyEngine();
      if (restart) recipe = std::make_unique<Recipe>(engine, kMimir, RecipeTexts{"[Mimir]"});
      // Neither run reports a change. The first has to settle what is owed, and the second shows
      // that it was settled just once.
      ASSERT_TRUE(recipe->StartOrReload(kName, Spec(), false).has_value());
      ASSERT_TRUE(recipe->StartOrReload(kName, Spec(), false).has_value());
      // The first two entries belong to the first run after the failure and the last to the
      // second. A new Recipe sends no signal, so only the two checks remain.
      const std::vector<std::string> retaken = {check, hup, check};
      const std::vector<std::string> restarted = {check, check};
      EXPECT_EQ(engine->calls, restart ? restarted : retaken);
    }
  }
}

TEST_F(RecipeTest, AComponentWithoutAStartLineLogsNone) {
  engine_->needsRestart = true;
  // The second field turns the start line off; the third is left out and stays true.
  Recipe quiet(engine_, kAlertManager, {"[AlertManager]", false});
  ASSERT_TRUE(quiet.StartOrReload("0a1b2c3d-monitoring-alertmanager-0a1b2c3d", Spec(), true));
  // Shows that a re-creation did happen, without which the missing start line would prove nothing.
  EXPECT_EQ(engine_->runs.size(), 1u);
  EXPECT_EQ(logs_.CountContaining("Start container"), 0u);
}

TEST_F(RecipeTest, FailuresOfTheEngineEndTheRunWithTheirTexts) {
  engine_->needsRestart = Failf("cannot hash");
  // This failed run also leaves a reload owed in recipe_, which is still there for the last call
  // of the test.
  auto wrapped = recipe_.StartOrReload(kName, Spec(), true);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(),
            std::string("failed to check if container ") + kName + " is running: cannot hash");

  // The third field is false, so the engine's error must come back without the "failed to check"
  // prefix.
  Recipe bare(engine_, kPrometheus, {"[PROM]", true, false});
  auto plain = bare.StartOrReload(kName, Spec(), true);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "cannot hash");
  // Covers both runs so far: a failed check must end the run rather than count as a need to
  // re-create.
  EXPECT_THAT(engine_->runs, IsEmpty());

  engine_->needsRestart = true;
  engine_->runResult = Failf("no space left");
  // A reload is still owed from the first call, but the engine now asks for a restart, so the run
  // goes straight to RunContainer and returns its error unwrapped.
  auto run = recipe_.StartOrReload(kName, Spec(), false);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "no space left");
}

TEST_F(RecipeTest, DirectoriesAreMadeUnderTheContainersPrefix) {
  // Directory modes are reduced by the process umask: 0755 under 022 stays 0755, while 077 would
  // leave 0700. Fixing it makes the expected mode independent of the environment, and it is put
  // back before any assertion can leave the test.
  const mode_t oldUmask = ::umask(022);
  auto dir = Recipe::MakeDirectory(kName, "mimir", "config");
  ::umask(oldUmask);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, (VolumeDir(kName) / "mimir").string());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask strips the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Something else in the way, and a name that is not one path component.
  { std::ofstream(VolumeDir(kName) / "data") << "a file"; }
  // A regular file now sits where the directory should go; it could be written because the first
  // MakeDirectory had created the container's directory as a parent. Only the start of the error
  // is matched, as the rest comes from the failed creation.
  auto blocked = Recipe::MakeDirectory(kName, "data", "data");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("failed to create data directory: "));
  // ".." is refused by the name check itself, so here the whole error text can be compared.
  auto climbing = Recipe::MakeDirectory("..", "mimir", "config");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().message(),
            "failed to create config directory: invalid container name \"..\"");
}

TEST_F(RecipeTest, TheSidecarCarriesTheFixedIdentityAndThePortRecord) {
  // Passes false for the fresh start, where StartOrReload always uses true, so the expected
  // "fresh=false" shows that the caller's value reaches the engine.
  ASSERT_TRUE(recipe_.StartSidecar(kName, {LinkTo(kAlertManager)}, "load-balancer", false));
  const std::string sidecar = std::string(kName) + "-side-task-envoy-proxy";
  EXPECT_THAT(engine_->calls,
              ElementsAre("NeedsContainerRestart " + sidecar + " fresh=false outdated=false",
                          "RunContainer " + sidecar));
  // at() throws if nothing was run, which the test reports as a failure; the check before it does
  // not stop the test, so plain indexing could read past the end.
  const auto& record = engine_->runs.at(0).service;
  EXPECT_EQ(record.ServiceUuid, "75a88edb-5cc8-49c2-b4e1-bd0da31a0f2d");
  EXPECT_EQ(record.ServiceName, "monitoring-mimir");
  ASSERT_EQ(record.Ports.size(), 1u);
  EXPECT_EQ(record.Ports[0].ServicePort, 7090);
  // The files of the sidecar are in the main container's directory.
  EXPECT_TRUE(std::filesystem::exists(VolumeDir(kName) / "envoy" / "envoy.yaml"));
}

}  // namespace
}  // namespace kestovan::monitoring
