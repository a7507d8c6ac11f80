#include "internal/docker/proxy/lb_proxy_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/embed.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "tests/support/docker/proxy/proxy_checks.hpp"
#include "tests/support/engine/engine_harness.hpp"
#include "tests/support/temp_dir/temp_dir.hpp"

namespace kestovan::docker {
namespace {

using openapi::ListServicesResponseService;
using openapi::ListServicesResponseServiceLink;
using openapi::ServiceRunLoadBalancerRule;
using openapi::X509Certificate;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::ReadFile;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The lines of `text` that contain `needle` (or, with `atStart`, begin with it), trimmed.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle,
                                   bool atStart = false) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (atStart ? line.starts_with(needle) : line.find(needle) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// Ends the test when a configuration checker is not installed: skipped on a developer machine,
// failed under CI, where scripts/install-deps has put it there.
#define REQUIRE_PROGRAM(name)                                                      \
  do {                                                                             \
    if (harness::RunProgram({"sh", "-c", "command -v " name}).status != 0) {       \
      if (harness::InCi()) FAIL() << name " is not installed";                     \
      GTEST_SKIP() << name " is not installed (scripts/install-deps installs it)"; \
    }                                                                              \
  } while (0)

ServiceRunLoadBalancerRule Rule(int publicPort, std::string uuid, std::string domain,
                                std::string ranges = "", std::string prefix = "",
                                std::string protocol = "") {
  ServiceRunLoadBalancerRule rule;
  rule.PublicPort = publicPort;
  rule.ServiceId = "web";
  rule.LoadBalancerRuleUuid = std::move(uuid);
  rule.Domain = std::move(domain);
  rule.AllowedIpRanges = std::move(ranges);
  rule.UrlPrefix = std::move(prefix);
  rule.Protocol = std::move(protocol);
  return rule;
}

ListServicesResponseServiceLink Link(std::string to, int port, int local,
                                     std::vector<ServiceRunLoadBalancerRule> rules) {
  ListServicesResponseServiceLink link;
  link.ToServiceId = std::move(to);
  link.ToServicePort = port;
  link.LocalExposedPort = local;
  link.ToServiceProtocol = "tcp";
  link.LoadBalancerRules = std::move(rules);
  return link;
}

class LbFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ + "/haproxy";
    unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
    log::SetSinkForTesting([this](std::string_view line) { logs_ += std::string(line) + "\n"; });
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  X509Certificate Certificate(const std::string& domain) {
    return test_support::SelfSignedCertificate(domain, root_);
  }

  static ListServicesResponseService Service() {
    ListServicesResponseService s;
    s.ServiceId = "load-balancer";
    s.ServiceUuid = "lb-uuid";
    s.Links = {
        Link("web", 8080, 7001,
             {Rule(80, "r80", "www.example.com"),
              Rule(443, "r443", "www.example.com", "10.0.0.0/8,192.168.1.0/24", "/api"),
              Rule(8443, "rother", "other.example.com")}),
        Link("docs", 3000, 7002, {Rule(443, "rdocs", "docs.example.com")}),
    };
    return s;
  }

  Result<bool> Render(const ListServicesResponseService& s) {
    return writeHaproxyConfigFiles(s, "0a1b2c3d-lb-4e5f6a7b", dir_);
  }

  // haproxy -c on the rendered files (proxy_checks.hpp).
  harness::ProgramResult Check() {
    return test_support::CheckHaproxyConfig(dir_, root_ + "/checked");
  }

  test_support::TempDir temp_{"lb-config-test"};
  const std::string root_ = temp_.path().string();
  std::string dir_, logs_;
};

TEST_F(LbFilesTest, HaproxyAcceptsTheRenderedConfiguration) {
  REQUIRE_PROGRAM("haproxy");
  ListServicesResponseService s = Service();
  s.Certificates = {Certificate("www.example.com"), Certificate("*.example.com")};
  ASSERT_EQ(Render(s), true);

  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out + check.err, Not(HasSubstr("ALERT")));

  const std::string cfg = ReadFile(dir_ + "/haproxy.cfg");
  EXPECT_THAT(
      LinesWith(cfg, "bind quic4@"),
      ElementsAre("bind quic4@:443 ssl crt-list /usr/local/etc/haproxy/crt-list.txt alpn h3 "
                  "ssl-min-ver TLSv1.3 ssl-max-ver TLSv1.3"));
  EXPECT_EQ(ReadFile(dir_ + "/crt-list.txt"),
            "/usr/local/etc/haproxy/tls/www.example.com.pem\n\n"
            "/usr/local/etc/haproxy/tls/*.example.com.pem\n");
  for (const char* name : {"/tls/www.example.com.pem", "/tls/*.example.com.pem"}) {
    EXPECT_EQ(Mode(dir_ + name), 0600u) << name;
    EXPECT_THAT(ReadFile(dir_ + name),
                HasSubstr("-----END CERTIFICATE-----\n\n\n-----BEGIN PRIVATE KEY"));
  }
  EXPECT_EQ(ReadFile(dir_ + "/503.http"), *embed::Find("config/lb", "503.http"));
  EXPECT_THAT(logs_,
              HasSubstr("[HAPROXY] -- Compile Template for container 0a1b2c3d-lb-4e5f6a7b..."));
}

TEST_F(LbFilesTest, RulesBecomeConditionsAndBackEnds) {
  ListServicesResponseService s = Service();
  s.Certificates = {Certificate("www.example.com")};
  ASSERT_TRUE(Render(s).has_value());
  const std::string cfg = ReadFile(dir_ + "/haproxy.cfg");

  // Port 80: host and network conditions; no rule means every source.
  EXPECT_THAT(LinesWith(cfg, "acl_r80"),
              ElementsAre("acl acl_r80 hdr_sub(host) -i www.example.com",
                          "acl acl_r80_allowed_networks src 0.0.0.0/0",
                          "http-request set-var(txn.serviceId) str(web) if acl_r80",
                          "http-request deny if acl_r80 !acl_r80_allowed_networks",
                          "use_backend bk_web_8080_tcp if acl_r80 acl_r80_allowed_networks"));
  // Port 443 with two ranges and a path prefix: what is outside the prefix is denied.
  EXPECT_THAT(LinesWith(cfg, "acl_r443"),
              ElementsAre("acl acl_r443 hdr_sub(host) -i www.example.com",
                          "acl acl_r443_allowed_networks src 10.0.0.0/8 192.168.1.0/24",
                          "http-request set-var(txn.serviceId) str(web) if acl_r443",
                          "http-request deny if acl_r443 !acl_r443_allowed_networks",
                          "acl acl_r443_url_prefix path_beg /api",
                          "http-request deny if acl_r443 !acl_r443_url_prefix",
                          "use_backend bk_web_8080_tcp if acl_r443 acl_r443_allowed_networks "
                          "acl_r443_url_prefix"));
  EXPECT_THAT(LinesWith(cfg, "rother"), ElementsAre());
  EXPECT_THAT(LinesWith(cfg, "server ", true),
              ElementsAre("server certbot-renew 172.24.0.1:8888",
                          "server proxy_7001 kestovan-service-mesh:7001 check",
                          "server proxy_7002 kestovan-service-mesh:7002 check"));
  EXPECT_THAT(LinesWith(cfg, "backend bk_", true),
              ElementsAre("backend bk_web_8080_tcp", "backend bk_docs_3000_tcp"));
  // The front end of port 80 comes before the HTTPS one and holds only port-80 rules.
  const std::string http = cfg.substr(0, cfg.find("frontend f_443"));
  EXPECT_THAT(http, HasSubstr("acl_r80 "));
  EXPECT_THAT(http, Not(HasSubstr("acl_r443")));
  EXPECT_THAT(cfg, HasSubstr("unique-id-format %%{+X}o\\ %ci:%cp_%fi:%fp_%Ts_%rt:%pid\n"));
  EXPECT_THAT(cfg,
              HasSubstr("log-format \"%ci:%cp [%tr] %ft %b/%s %TR/%Tw/%Tc/%Tr/%Ta %ST %B %CC %CS "
                        "%tsc %ac/%fc/%bc/%sc/%rc %sq/%bq %hr %hs %%{+Q}r %[unique-id]\"\n"));

  setenv("FORCE_INSTANCE_PRIVATE_HOST", "10.1.2.3", 1);
  ASSERT_TRUE(Render(s).has_value());
  EXPECT_THAT(ReadFile(dir_ + "/haproxy.cfg"), HasSubstr("server certbot-renew 10.1.2.3:8888\n"));
  unsetenv("FORCE_INSTANCE_PRIVATE_HOST");
}

TEST_F(LbFilesTest, UnsafeValuesAndBrokenCertificatesAreLeftOut) {
  REQUIRE_PROGRAM("haproxy");
  ListServicesResponseService s = Service();
  X509Certificate broken = Certificate("broken.example.com");
  broken.Certkey = broken.Certkey.substr(0, 40) + "!" + broken.Certkey.substr(40);
  X509Certificate traversal = Certificate("ok.example.com");
  traversal.Domain = "../../../etc/cron.d/x";
  s.Certificates = {Certificate("www.example.com"), broken, traversal};
  s.Links.push_back(Link("evil\n  bind :9999", 80, 7003, {Rule(80, "e1", "evil.example.com")}));
  // The sidecar leaves this one out, so haproxy would route to a closed port.
  s.Links.push_back(Link("elsewhere", 80, 7005, {Rule(80, "e2", "elsewhere.example.com")}));
  s.Links.back().EnvironmentUuid = "env 1";
  s.Links.push_back(Link("api", 9000, 7004,
                         {Rule(80, "bad-domain", "api.example.com\n  bind :9998"),
                          Rule(443, "bad-ranges", "api.example.com", "10.0.0.0/8 deny"),
                          Rule(443, "bad-prefix", "api.example.com", "", "/a b"),
                          Rule(80, "bad uuid", "api.example.com"),
                          Rule(80, "good", "api.example.com", "2001:db8::/32, 10.1.0.0/16")}));
  ASSERT_TRUE(Render(s).has_value());

  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::string cfg = ReadFile(dir_ + "/haproxy.cfg");
  EXPECT_THAT(cfg, Not(HasSubstr("9999")));
  EXPECT_THAT(cfg, Not(HasSubstr("9998")));
  EXPECT_THAT(LinesWith(cfg, "acl acl_"),
              Contains(HasSubstr("acl_good_allowed_networks src 2001:db8::/32  10.1.0.0/16")));
  for (const char* gone : {"bad-domain", "bad-ranges", "bad-prefix", "bad uuid", "e1", "e2"}) {
    EXPECT_THAT(cfg, Not(HasSubstr(gone))) << gone;
  }
  EXPECT_EQ(ReadFile(dir_ + "/crt-list.txt"), "/usr/local/etc/haproxy/tls/www.example.com.pem\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/tls/broken.example.com.pem"));
  EXPECT_THAT(logs_, HasSubstr("[HAPROXY] Skipping ssl cert for domain broken.example.com: "
                               "failed to decode key: illegal base64 data at input byte 40"));
  EXPECT_THAT(logs_, HasSubstr("[HAPROXY] Skipping ssl cert for domain \"../../../etc/cron.d/x\""));
  EXPECT_THAT(logs_, HasSubstr("[HAPROXY] Skipping link to \"evil\\n  bind :9999\""));
  EXPECT_THAT(logs_,
              HasSubstr("[HAPROXY] Skipping rule \"bad-prefix\" of link api: invalid url prefix"));
  // Nothing of the key reaches the log.
  EXPECT_THAT(logs_, Not(HasSubstr(broken.Certkey.substr(0, 20))));
}

// haproxy refuses its whole configuration for one certificate file it cannot load; each such
// certificate is left out alone, and the others keep serving.
TEST_F(LbFilesTest, CertificatesHaproxyCannotLoadAreLeftOutAlone) {
  REQUIRE_PROGRAM("haproxy");
  const auto pem = [](const std::string& base64) { return *base64::DecodeStd(base64); };
  const X509Certificate other = Certificate("other.example.com");
  const auto params = harness::RunProgram({"openssl", "ecparam", "-name", "prime256v1"});
  ASSERT_EQ(params.status, 0) << params.err;
  const std::string ecParameters = params.out;
  struct Case {
    std::string domain;
    std::function<void(X509Certificate&)> spoil;
    std::string skipped;  // the reason logged, or empty when the certificate stays
  };
  const std::vector<Case> cases = {
      {"good.example.com", [](X509Certificate&) {}, ""},
      {"chain.example.com",
       [&](X509Certificate& c) {
         c.Certificate = base64::EncodeStd(pem(c.Certificate) + pem(other.Certificate));
       },
       ""},
      {"text.example.com",
       [](X509Certificate& c) { c.Certificate = base64::EncodeStd("not a certificate\n"); },
       "no PEM certificate found"},
      {"cut.example.com",
       [&](X509Certificate& c) {
         c.Certificate = base64::EncodeStd(pem(c.Certificate) +
                                           "-----BEGIN CERTIFICATE-----\nMIIBkzCB\n"
                                           "-----END CERTIFICATE-----\n");
       },
       "failed to parse certificate: "},
      {"nokey.example.com",
       [](X509Certificate& c) {
         c.Certkey =
             base64::EncodeStd("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
       },
       "failed to parse private key: "},
      {"foreign.example.com", [&](X509Certificate& c) { c.Certkey = other.Certkey; },
       "private key does not match certificate"},
      // haproxy takes the first key of the file (the chain, then the key): here the other one.
      {"keyinchain.example.com",
       [&](X509Certificate& c) {
         c.Certificate = base64::EncodeStd(pem(c.Certificate) + pem(other.Certkey));
       },
       "certificate holds a \"PRIVATE KEY\" block"},
      {"twokeys.example.com",
       [&](X509Certificate& c) {
         c.Certkey = base64::EncodeStd(pem(c.Certkey) + pem(other.Certkey));
       },
       "private key holds 2 keys"},
      {"keyandcert.example.com",
       [&](X509Certificate& c) {
         c.Certkey = base64::EncodeStd(pem(c.Certkey) + pem(other.Certificate));
       },
       "private key holds a \"CERTIFICATE\" block"},
      {"paramsafter.example.com",
       [&](X509Certificate& c) { c.Certkey = base64::EncodeStd(pem(c.Certkey) + ecParameters); },
       "private key holds a \"EC PARAMETERS\" block"},
      // As `openssl ecparam -genkey` writes a key.
      {"paramsfirst.example.com",
       [&](X509Certificate& c) { c.Certkey = base64::EncodeStd(ecParameters + pem(c.Certkey)); },
       ""},
      {"annotated.example.com",
       [&](X509Certificate& c) {
         c.Certificate = base64::EncodeStd("subject=CN = annotated.example.com\n" +
                                           pem(c.Certificate) + "a trailing note\n");
         c.Certkey = base64::EncodeStd("Bag Attributes\n    localKeyID: 01\n" + pem(c.Certkey));
       },
       ""},
  };
  ListServicesResponseService s = Service();
  for (const Case& c : cases) {
    X509Certificate cert = Certificate(c.domain);
    c.spoil(cert);
    s.Certificates.push_back(cert);
  }
  ASSERT_EQ(Render(s), true);

  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(ReadFile(dir_ + "/crt-list.txt"),
            "/usr/local/etc/haproxy/tls/good.example.com.pem\n\n"
            "/usr/local/etc/haproxy/tls/chain.example.com.pem\n\n"
            "/usr/local/etc/haproxy/tls/paramsfirst.example.com.pem\n\n"
            "/usr/local/etc/haproxy/tls/annotated.example.com.pem\n");
  for (const Case& c : cases) {
    const std::string line = "[HAPROXY] Skipping ssl cert for domain " + c.domain + ": ";
    if (c.skipped.empty()) {
      EXPECT_THAT(logs_, Not(HasSubstr(line))) << c.domain;
    } else {
      EXPECT_THAT(logs_, HasSubstr(line + c.skipped)) << c.domain;
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/tls/" + c.domain + ".pem")) << c.domain;
    }
  }
  EXPECT_THAT(logs_, Not(HasSubstr("AAAA")));
}

TEST_F(LbFilesTest, NoCertificateLeavesOutTheHttpsFrontEnd) {
  REQUIRE_PROGRAM("haproxy");
  ASSERT_TRUE(Render(Service()).has_value());
  const std::string cfg = ReadFile(dir_ + "/haproxy.cfg");
  EXPECT_THAT(cfg, Not(HasSubstr("frontend f_443")));
  EXPECT_THAT(cfg, HasSubstr("frontend ft_http_vip"));
  EXPECT_THAT(cfg, HasSubstr("use_backend certbot-renew-backend if acme_challenge"));
  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(LbFilesTest, OnlyRealChangesCount) {
  ListServicesResponseService s = Service();
  s.Certificates = {Certificate("www.example.com"), Certificate("docs.example.com")};
  ASSERT_EQ(Render(s), true);
  std::filesystem::remove(dir_ + "/503.http");
  // Unchanged input: no change, although the error page is written again.
  EXPECT_EQ(Render(s), false);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/503.http"));
  EXPECT_EQ(
      Mode(dir_ + "/503.http"), 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  // A new certificate for one domain: its file changes, keeps 0600, and counts.
  const std::string docs = ReadFile(dir_ + "/tls/docs.example.com.pem");
  chmod((dir_ + "/tls/www.example.com.pem").c_str(), 0644);
  s.Certificates[0] = Certificate("www.example.com");
  EXPECT_EQ(Render(s), true);
  EXPECT_EQ(Mode(dir_ + "/tls/www.example.com.pem"), 0600u);
  EXPECT_EQ(ReadFile(dir_ + "/tls/docs.example.com.pem"), docs);

  // A certificate that leaves the list stays on disk but is no longer listed.
  s.Certificates.pop_back();
  EXPECT_EQ(Render(s), true);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/tls/docs.example.com.pem"));
  EXPECT_EQ(ReadFile(dir_ + "/crt-list.txt"), "/usr/local/etc/haproxy/tls/www.example.com.pem\n");
}

TEST_F(LbFilesTest, DirectoryFailureStopsTheReload) {
  WriteFile(dir_, "not a directory");
  auto result = Render(Service());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(logs_, HasSubstr("[HAPROXY] Failed to create config directory: mkdir " + dir_));
}

class NginxFileTest : public LbFilesTest {
 protected:
  Result<bool> RenderNginx(const ListServicesResponseService& s) {
    std::filesystem::create_directories(root_ + "/nginx");
    return writeNginxConfigFile(s, "0a1b2c3d-clb-4e5f6a7b", root_ + "/nginx", "172.18.0.5");
  }
  std::string Conf() { return ReadFile(root_ + "/nginx/nginx.conf"); }

  harness::ProgramResult Check() {
    return test_support::CheckNginxConfig(root_ + "/nginx/nginx.conf", root_ + "/nginx-check");
  }
};

TEST_F(NginxFileTest, StreamServersPerRule) {
  REQUIRE_PROGRAM("nginx");
  ListServicesResponseService s;
  s.ServiceId = "custom-load-balancer";
  s.Links = {Link("game", 7777, 7101,
                  {Rule(7777, "u1", "", "", "", "udp"),
                   Rule(7778, "t1", "", "10.0.0.0/8,192.168.0.0/16")}),
             Link("bad", 1, 0, {Rule(1, "b", "")}),
             Link("db", 5432, 7102,
                  {Rule(70000, "p", ""), Rule(5432, "r", "", "10.0.0.0/8;\n allow all"),
                   Rule(15432, "ok", "")})};
  ASSERT_EQ(RenderNginx(s), true);
  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  const std::string conf = Conf();
  EXPECT_THAT(LinesWith(conf, "listen"),
              ElementsAre("listen 7777 udp;", "listen 7778;", "listen 15432;"));
  EXPECT_THAT(LinesWith(conf, "allow"), ElementsAre("allow 10.0.0.0/8;", "allow 192.168.0.0/16;"));
  EXPECT_THAT(LinesWith(conf, "deny"), ElementsAre("deny all;"));
  EXPECT_THAT(LinesWith(conf, "proxy_pass"),
              ElementsAre("proxy_pass 172.18.0.5:7101;", "proxy_pass 172.18.0.5:7101;",
                          "proxy_pass 172.18.0.5:7102;"));
  EXPECT_THAT(conf, HasSubstr("log_format main '$remote_addr [$time_local] $protocol $status "
                              "$bytes_sent $bytes_received $session_time \"$upstream_addr\"';"));
  EXPECT_THAT(logs_, HasSubstr("[NGINX] -- Compile Template..."));
  EXPECT_THAT(logs_, HasSubstr("[NGINX] Skipping link to \"bad\": invalid local port 0"));
  EXPECT_THAT(logs_,
              HasSubstr("[NGINX] Skipping rule \"p\" of link db: invalid public port 70000"));

  EXPECT_EQ(RenderNginx(s), false);
}

// nginx refuses a file with two servers on one port and protocol: the first rule of each stays,
// "" and "tcp" being the same protocol, and a rule refused for its values claims no port.
TEST_F(NginxFileTest, OnlyTheFirstRuleOfEachPublicPortAndProtocolIsKept) {
  REQUIRE_PROGRAM("nginx");
  ListServicesResponseService s;
  s.ServiceId = "custom-load-balancer";
  s.Links = {Link("game", 7777, 7101,
                  {Rule(7777, "first", ""), Rule(7777, "same-tcp", "", "", "", "tcp"),
                   Rule(7777, "first-udp", "", "", "", "udp")}),
             Link("voice", 7778, 7102,
                  {Rule(7777, "same-udp", "", "", "", "udp"), Rule(7778, "own", ""),
                   Rule(7779, "refused", "", "10.0.0.0/8;"), Rule(7779, "after-refused", "")})};
  ASSERT_EQ(RenderNginx(s), true);
  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  EXPECT_THAT(LinesWith(Conf(), "listen"),
              ElementsAre("listen 7777;", "listen 7777 udp;", "listen 7778;", "listen 7779;"));
  EXPECT_THAT(LinesWith(Conf(), "proxy_pass"),
              ElementsAre("proxy_pass 172.18.0.5:7101;", "proxy_pass 172.18.0.5:7101;",
                          "proxy_pass 172.18.0.5:7102;", "proxy_pass 172.18.0.5:7102;"));
  EXPECT_THAT(logs_, HasSubstr("[NGINX] Skipping rule \"same-tcp\" of link game: public port "
                               "7777/tcp is taken by an earlier rule"));
  EXPECT_THAT(logs_, HasSubstr("[NGINX] Skipping rule \"same-udp\" of link voice: public port "
                               "7777/udp is taken by an earlier rule"));
}

// A link the sidecar leaves out has no listener there, and its local port may be another
// link's: nginx leaves it out too, rather than send its public port to that other service.
TEST_F(NginxFileTest, ALinkTheSidecarLeavesOutIsLeftOut) {
  REQUIRE_PROGRAM("nginx");
  ListServicesResponseService s;
  s.ServiceId = "custom-load-balancer";
  ListServicesResponseServiceLink badProtocol = Link("voice", 7778, 7101, {Rule(7778, "v", "")});
  badProtocol.ToServiceProtocol = "sctp";
  s.Links = {Link("game", 7777, 7101, {Rule(7777, "g", "")}),
             Link("bad id", 7779, 7101, {Rule(7779, "b", "")}), badProtocol};
  ASSERT_EQ(RenderNginx(s), true);
  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  EXPECT_THAT(LinesWith(Conf(), "listen"), ElementsAre("listen 7777;"));
  EXPECT_THAT(logs_, HasSubstr("[NGINX] Skipping link to \"bad id\": "));
  EXPECT_THAT(logs_, HasSubstr("[NGINX] Skipping link to \"voice\": "));
}

TEST_F(NginxFileTest, NoLinksGiveAnEmptyStreamBlock) {
  REQUIRE_PROGRAM("nginx");
  ListServicesResponseService s;
  ASSERT_EQ(RenderNginx(s), true);
  EXPECT_THAT(Conf(), Not(HasSubstr("server {")));
  EXPECT_THAT(Conf(), HasSubstr("stream {"));
  auto check = Check();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace kestovan::docker
