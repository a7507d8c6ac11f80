/*
 * Runs the trust bundle code against the fixture's server and compares the results with what the
 * openssl program makes of the same certificates. The fixture keeps each certificate twice: the
 * DER form is handed to the server, the PEM form is what the file and the pushed requests must
 * contain. The synchronisation blocks its caller, so its test runs it on a second thread and
 * follows it through the captured log and the requests a recording orchestrator has stored. That
 * thread ends only after StopTrustBundleSync, which therefore has to come before the join.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/spire/spire.hpp"
#include "tests/support/host_peers/require.hpp"
#include "tests/support/log_capture/log_capture.hpp"
#include "tests/support/spire/spire_test_fixture.hpp"
#include "tests/support/wait_until/wait_until.hpp"

namespace kestovan::spire::testing {
namespace {

// The orchestrator's side of the synchronisation: records every request, refuses the first
// `failures` of them.
class RecordingOrchestrator : public OrchestratorClient {
 public:
  explicit RecordingOrchestrator(int failures) : failures_(failures) {}
  Result<> UpdateSpireTrustBundle(const Context&,
                                  const openapi::UpdateSpireTrustBundleRequest& body) override {
    // The synchronisation thread calls this while the test thread reads the list through
    // requests().
    std::lock_guard lock(mu_);
    requests_.push_back(body);
    // The request is stored before it is judged, so refused ones count too. With `failures` 1, the
    // first call sees size 1 and is refused, and the second sees size 2 and is accepted.
    if (static_cast<int>(requests_.size()) <= failures_) return Failf("503 Service Unavailable");
    return {};
  }
  // Returns a copy, so the caller can go through it without the lock while new requests arrive.
  std::vector<openapi::UpdateSpireTrustBundleRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  const int failures_;
  mutable std::mutex mu_;
  std::vector<openapi::UpdateSpireTrustBundleRequest> requests_;
};

using test_support::WaitUntil;

class TrustBundleTest : public SpireTest {
 protected:
  void SetUp() override {
    SpireTest::SetUp();
    // An ASSERT inside MakeCertificate leaves only that function. The wrapper passes the failure
    // on, so SetUp stops instead of going on with der_ and pem_ too short for the tests' indexes.
    ASSERT_NO_FATAL_FAILURE(MakeCertificate("root-1"));
    ASSERT_NO_FATAL_FAILURE(MakeCertificate("root-2"));
  }
  // A self-signed certificate made by openssl, kept as DER and as openssl's own PEM.
  void MakeCertificate(const std::string& name) {
    KESTOVAN_REQUIRE_PEER(host_peers::ProgramMissing("openssl", "openssl"));
    const std::string base = (dir_ / name).string();
    auto made = harness::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                     base + ".key", "-outform", "DER", "-out", base + ".der",
                                     "-days", "1", "-subj", "/CN=" + name});
    ASSERT_EQ(made.status, 0) << made.err;
    auto pem = harness::RunProgram({"openssl", "x509", "-inform", "DER", "-in", base + ".der"});
    ASSERT_EQ(pem.status, 0) << pem.err;
    // Both forms are added together, after both openssl runs have succeeded, so the same index
    // means the same certificate: 0 is root-1 and 1 is root-2.
    der_.push_back(Slurp(base + ".der"));
    pem_.push_back(pem.out);
  }
  std::string bundle_file() const { return (dir_ / "trust-bundle.pem").string(); }

  std::vector<std::string> der_;
  std::vector<std::string> pem_;
};

TEST_F(TrustBundleTest, TwoAuthoritiesAreWrittenAsTwoPemBlocksAndOneFinalLineFeed) {
  server_.SetBundle(der_);
  ASSERT_TRUE(client().WriteTrustBundle());
  // The order must be the server's, and the extra line feed comes once for the whole file, not
  // once per block.
  EXPECT_EQ(Slurp(bundle_file()), pem_[0] + pem_[1] + "\n");
  struct stat st {};
  ::stat(bundle_file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // openssl x509 reads only the first certificate of a file, hence root-1 as the expected subject.
  auto subject =
      harness::RunProgram({"openssl", "x509", "-in", bundle_file(), "-noout", "-subject"});
  EXPECT_EQ(subject.out, "subject=CN = root-1\n") << subject.err;
}

TEST_F(TrustBundleTest, OneBadCertificateOrNoneGivesNoBundle) {
  server_.SetBundle({der_[0], "not a certificate"});
  test_support::LogCapture log;
  auto written = client().WriteTrustBundle();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Cannot get spire trust bundle");
  // The number is the position in the server's list, counted from 0: the good certificate is 0,
  // the bad one 1.
  EXPECT_TRUE(log.Contains("[SPIRE] unable to parse root CA 1: ")) << log.Joined();
  EXPECT_TRUE(log.Contains("[SPIRE] Cannot get spire trust bundle"));
  // The failure comes before the file is opened, so not even an empty file may appear.
  EXPECT_FALSE(std::filesystem::exists(bundle_file()));

  // An empty list converts without an error but gives empty text, which WriteTrustBundle refuses
  // just the same.
  server_.SetBundle({});
  EXPECT_FALSE(client().WriteTrustBundle());
}

TEST_F(TrustBundleTest, TheSyncResendsAfterAnOrchestratorErrorAndThenOnlyOnAChange) {
  server_.SetBundle({der_[0]});
  RecordingOrchestrator orchestrator(/*failures=*/1);
  test_support::LogCapture log;
  std::thread sync([&] { client().StartTrustBundleSync(orchestrator, "group-1"); });

  ASSERT_TRUE(WaitUntil([&] { return orchestrator.requests().size() == 2; }));
  // Accepted at the second pass: later passes find nothing new.
  ASSERT_TRUE(log.WaitFor("[SPIRE] Check if trust bundle has changed", 4));
  // The awaited line is logged at the start of a pass. Its fourth appearance shows that the third
  // pass has finished, and that pass must not have sent anything.
  EXPECT_EQ(orchestrator.requests().size(), 2u);
  EXPECT_TRUE(
      log.Contains("[SPIRE] Error updating trust bundle to orchestrator: 503 Service "
                   "Unavailable"));
  // One line for the refused pass and one for the accepted pass. The same bundle counts as changed
  // until the orchestrator has taken it.
  EXPECT_EQ(log.CountContaining("[SPIRE] trust bundle has changed"), 2u);
  EXPECT_EQ(Slurp(bundle_file()), pem_[0] + "\n");

  server_.SetBundle(der_);
  ASSERT_TRUE(WaitUntil([&] { return orchestrator.requests().size() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return Slurp(bundle_file()) == pem_[0] + pem_[1] + "\n"; }));

  client().StopTrustBundleSync();
  sync.join();
  const auto requests = orchestrator.requests();
  for (const auto& request : requests) {
    EXPECT_EQ(request.EnvironmentGroupUuid, "group-1");
    // SyncOnce does not fill in JobId, so it must arrive empty.
    EXPECT_EQ(request.JobId, "");
  }
  // The refused request carried the full text as well. What is pushed lacks the final line feed
  // that only the file gets.
  EXPECT_EQ(requests[0].SpireServerTrustBundle, pem_[0]);
  EXPECT_EQ(requests[2].SpireServerTrustBundle, pem_[0] + pem_[1]);
  EXPECT_TRUE(log.Contains("[SPIRE] Stopping trust bundle synchronisation"));

  // The watcher stays registered: a second start returns at once.
  client().StartTrustBundleSync(orchestrator, "group-1");
  EXPECT_TRUE(log.Contains("[SPIRE] Trust bundle synchronisation already started"));
}

}  // namespace
}  // namespace kestovan::spire::testing
