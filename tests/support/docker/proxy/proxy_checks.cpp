/*
 * Runs haproxy, nginx and openssl as child processes over copies or wrappers written to a scratch
 * directory, so the rendered proxy files are only read. The two checkers hand back the tool's
 * status and output for the calling test to judge, while the certificate maker records a test
 * failure itself when openssl fails. Paths in the haproxy files are rewritten by plain text
 * replacement before the tool sees them.
 */
#include "tests/support/docker/proxy/proxy_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/docker/proxy/lb_proxy_config.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::test_support {
namespace {

using test_support::ReadFile;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: "aa" with "a" to "aa" gives "aaaa" and ends. `from` must not be empty, since an
// empty string is found at each position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

harness::ProgramResult CheckHaproxyConfig(const std::string& configDir,
                                          const std::string& scratch) {
  std::filesystem::create_directories(scratch);
  std::string cfg =
      Replace(ReadFile(configDir + "/haproxy.cfg"), docker::kHaproxyContainerDir, configDir);
  cfg = std::regex_replace(cfg, std::regex(".*bind quic4@.*\n"), "");
  // Works only after the container directory has become configDir above, because the search is for
  // the rewritten path.
  cfg = Replace(cfg, configDir + "/crt-list.txt", scratch + "/crt-list.txt");
  WriteFile(scratch + "/haproxy.cfg", cfg);
  WriteFile(scratch + "/crt-list.txt", Replace(ReadFile(configDir + "/crt-list.txt"),
                                               docker::kHaproxyContainerDir, configDir));
  WriteFile(scratch + "/hosts", "127.0.0.1 localhost\n10.77.0.2 kestovan-service-mesh\n");
  // The scratch path reaches the script as $0, so it needs no escaping. A failed mount stops the
  // chain, and its status is returned instead of haproxy's.
  return harness::RunProgram(
      {"unshare", "-m", "sh", "-c",
       "mount --bind \"$0/hosts\" /etc/hosts && haproxy -dW -c -f \"$0/haproxy.cfg\"", scratch});
}

harness::ProgramResult CheckNginxConfig(const std::string& nginxConf, const std::string& scratch) {
  std::filesystem::create_directories(scratch);
  WriteFile(scratch + "/wrapper.conf",
            "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
            "pid " +
                scratch +
                "/nginx.pid;\n"
                "include " +
                nginxConf + ";\n");
  return harness::RunProgram(
      {"nginx", "-t", "-e", "stderr", "-p", scratch, "-c", scratch + "/wrapper.conf"});
}

openapi::X509Certificate SelfSignedCertificate(const std::string& domain,
                                               const std::string& scratch) {
  // Gives each call in this process its own file stem, so certificates made in one scratch
  // directory do not overwrite each other.
  static std::atomic<int> made{0};
  const std::string stem = scratch + "/made-" + std::to_string(made++);
  auto req = harness::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-days", "2", "-subj", "/CN=" + domain, "-keyout", stem + ".key", "-out", stem + ".crt"});
  EXPECT_EQ(req.status, 0) << req.err;
  openapi::X509Certificate cert;
  cert.Domain = domain;
  cert.Certificate = harness::RunProgram({"openssl", "base64", "-A", "-in", stem + ".crt"}).out;
  cert.Certkey = harness::RunProgram({"openssl", "base64", "-A", "-in", stem + ".key"}).out;
  return cert;
}

}  // namespace kestovan::test_support
