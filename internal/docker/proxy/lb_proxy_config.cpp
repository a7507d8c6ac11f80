/*
 * Renders the files a load-balancer proxy reads: certificates, a certificate list, haproxy.cfg and
 * an error page for haproxy, a single nginx.conf for nginx. Links and rules first pass through
 * checkedLinks, which works on copies and logs what it leaves out, so one bad value costs its own
 * link or rule and not the whole file. Both writers return whether a rendered template changed,
 * which tells the caller to reload. OneRulePerAclName is a separate, earlier step for haproxy: the
 * writer does not call it, and haproxyLinks does not look for repeated names.
 */
#include "internal/docker/proxy/lb_proxy_config.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "config/embed.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/docker/proxy/bound_port.hpp"
#include "internal/docker/proxy/envoy_config.hpp"
#include "internal/docker/proxy/envoy_values.hpp"
#include "internal/docker/proxy/tls_pair.hpp"
#include "internal/metadata/env.hpp"
#include "internal/metadata/path_component.hpp"
#include "internal/utils/compile_embed_template.hpp"
#include "internal/utils/texttemplate/value.hpp"

namespace kestovan::docker {
namespace {

using openapi::ListServicesResponseServiceLink;
using openapi::ServiceRunLoadBalancerRule;
using openapi::X509Certificate;
using texttemplate::Value;

constexpr char kLbTemplateSet[] = "config/lb";

Result<void> checkHaproxyRule(const ServiceRunLoadBalancerRule& rule) {
  if (auto r = CheckMeshName("rule uuid", rule.LoadBalancerRuleUuid); !r) return r;
  if (auto r = CheckDomainName("domain", rule.Domain); !r) return r;
  if (auto r = CheckMeshName("service id", rule.ServiceId); !r) return r;
  // An empty list is accepted here, while CheckIpRanges itself refuses the empty text.
  if (!rule.AllowedIpRanges.empty()) {
    if (auto r = CheckIpRanges("allowed ip ranges", rule.AllowedIpRanges); !r) return r;
  }
  // Must stay the same test as in aclNames: a url prefix counts only on port 443. A rule on port
  // 80 passes whatever its prefix, as no condition is named for it.
  if (rule.PublicPort == 443 && !rule.UrlPrefix.empty()) {
    if (auto r = CheckUrlPrefix("url prefix", rule.UrlPrefix); !r) return r;
  }
  return {};
}

// Only the rules of the HTTP and HTTPS front ends reach haproxy.cfg.
bool printedByHaproxy(const ServiceRunLoadBalancerRule& rule) {
  return rule.PublicPort == 80 || rule.PublicPort == 443;
}

// The conditions haproxy.cfg defines for `rule` in the front end of its public port.
std::vector<std::string> aclNames(const ServiceRunLoadBalancerRule& rule) {
  // For uuid "r1" on port 443 with a prefix the names are acl_r1, acl_r1_allowed_networks and
  // acl_r1_url_prefix; on port 80 only the first two.
  const std::string host = "acl_" + rule.LoadBalancerRuleUuid;
  std::vector<std::string> names = {host, host + "_allowed_networks"};
  if (rule.PublicPort == 443 && !rule.UrlPrefix.empty()) names.push_back(host + "_url_prefix");
  return names;
}

Result<void> checkNginxRule(const ServiceRunLoadBalancerRule& rule) {
  // A rule with port 0 is dropped here and so never reaches keepFirstRulePerPublicPort, which sees
  // only rules that passed.
  if (auto r = CheckPort("public port", rule.PublicPort); !r) return r;
  if (rule.AllowedIpRanges.empty()) return {};
  return CheckIpRanges("allowed ip ranges", rule.AllowedIpRanges);
}

// The uuid is quoted because it may be the very value that was refused. The service id is printed
// bare because the callers pass only links that CheckMeshLink accepted.
void logSkippedRule(std::string_view tag, const ListServicesResponseServiceLink& link,
                    const ServiceRunLoadBalancerRule& rule, const Error& why) {
  log::Printf("[{}] Skipping rule {} of link {}: {}", tag, text::Quote(rule.LoadBalancerRuleUuid),
              link.ToServiceId, why);
}

// The links that pass `checkLink`, each with the rules that pass `checkRule` (only the rules
// for which `printed` holds are looked at: the others never reach the file).
template <class LinkCheck, class RuleCheck, class Printed>
std::vector<ListServicesResponseServiceLink> checkedLinks(
    std::string_view tag, const std::vector<ListServicesResponseServiceLink>& links,
    LinkCheck checkLink, RuleCheck checkRule, Printed printed) {
  std::vector<ListServicesResponseServiceLink> kept;
  for (const ListServicesResponseServiceLink& link : links) {
    // A refused link goes with all its rules, and its id is quoted since it may be what failed.
    if (auto r = checkLink(link); !r) {
      log::Printf("[{}] Skipping link to {}: {}", tag, text::Quote(link.ToServiceId), r.error());
      continue;
    }
    ListServicesResponseServiceLink copy = link;
    std::erase_if(copy.LoadBalancerRules, [&](const ServiceRunLoadBalancerRule& rule) {
      // Unprinted rules stay in the list unchecked, so the result may hold rules that checkRule
      // never saw.
      if (!printed(rule)) return false;
      auto r = checkRule(rule);
      if (!r) logSkippedRule(tag, link, rule, r.error());
      return !r;
    });
    // The link stays even when none of its rules is left.
    kept.push_back(std::move(copy));
  }
  return kept;
}

// nginx refuses a file with two servers listening on one address, port and protocol: only the
// first rule of each public port and protocol of `links` stays, in the order of the file.
void keepFirstRulePerPublicPort(std::vector<ListServicesResponseServiceLink>& links) {
  // One set for all links, so a rule of a later link also loses to an earlier one. With rules for
  // tcp 5432, udp 5432 and tcp 5432 again, insert fails for the third only, and that one is
  // erased.
  std::set<BoundPort> taken;
  for (ListServicesResponseServiceLink& link : links) {
    std::erase_if(link.LoadBalancerRules, [&](const ServiceRunLoadBalancerRule& rule) {
      const BoundPort bound(rule.PublicPort, rule.Protocol);
      if (taken.insert(bound).second) return false;
      logSkippedRule("NGINX", link, rule,
                     Errorf("public port {} is taken by an earlier rule", bound));
      return true;
    });
  }
}

// Claims the condition names of the rules of `links` that haproxy.cfg prints, in order, into
// `defined` (front-end port, name); a rule finding one of its names taken is removed.
void claimAclNames(std::vector<ListServicesResponseServiceLink>& links,
                   std::set<std::pair<int64_t, std::string>>& defined) {
  for (ListServicesResponseServiceLink& link : links) {
    if (!CheckMeshLink(link)) continue;  // haproxyLinks leaves it out with its rules
    std::erase_if(link.LoadBalancerRules, [&](const ServiceRunLoadBalancerRule& rule) {
      // Rules that haproxyLinks would drop or the file would not print stay here and claim
      // nothing, so a refused rule cannot take a name from a good one after it.
      if (!printedByHaproxy(rule) || !checkHaproxyRule(rule)) return false;
      // Names are compared, not uuids, because different uuids can meet: "x" with a url prefix
      // defines acl_x_url_prefix, which is also the first name of a rule with uuid "x_url_prefix".
      const std::vector<std::string> names = aclNames(rule);
      // All names are looked up before one is added. Adding while looking would leave names of a
      // removed rule claimed and cost later rules their place.
      for (const std::string& name : names) {
        if (defined.contains({rule.PublicPort, name})) {
          logSkippedRule("HAPROXY", link, rule,
                         Errorf("condition {} is defined by an earlier rule", name));
          return true;
        }
      }
      for (const std::string& name : names) defined.emplace(rule.PublicPort, name);
      return false;
    });
  }
}

// Writes the certificate files and returns those that are in place, in order; `changed` is set
// when one was rewritten.
std::vector<X509Certificate> writeCertificates(const std::vector<X509Certificate>& certificates,
                                               const std::string& certDir, bool* changed) {
  const embed::FileSet& set = embed::Set(kLbTemplateSet);
  std::vector<X509Certificate> listed;
  for (const X509Certificate& cert : certificates) {
    // The domain names a file that holds a private key: it must stay one file in certDir.
    auto valid = CheckDomainName("domain", cert.Domain);
    if (valid) {
      // The wildcard mark is set aside for the path check only: "*.apps.example.com" is checked as
      // "apps.example.com" but still written to "*.apps.example.com.pem", apart from the file of
      // the plain domain.
      std::string_view base = cert.Domain;
      if (base.starts_with("*.")) base.remove_prefix(2);
      valid = metadata::CheckPathComponent("certificate domain", base);
    }
    if (!valid) {
      log::Printf("[HAPROXY] Skipping ssl cert for domain {}: {}", text::Quote(cert.Domain),
                  valid.error());
      continue;
    }
    auto chain = base64::DecodeStd(cert.Certificate);
    auto key = base64::DecodeStd(cert.Certkey);
    // Half a certificate, or a key of another one, would make haproxy refuse the whole file.
    Result<void> usable;
    // When both halves fail to decode, the error reported is the certificate's.
    if (!chain || !key) {
      usable = Fail(Wrap(chain ? "failed to decode key" : "failed to decode certificate",
                         chain ? key.error() : chain.error()));
    } else {
      usable = CheckTlsPair(*chain, *key);
    }
    if (!usable) {
      log::Printf("[HAPROXY] Skipping ssl cert for domain {}: {}", cert.Domain, usable.error());
      continue;
    }
    const std::string path = certDir + "/" + cert.Domain + ".pem";
    // The decoded texts are moved out here, after CheckTlsPair has read them.
    texttemplate::Map variables = {{"Certificate", Value::Text(std::move(*chain))},
                                   {"Certkey", Value::Text(std::move(*key))}};
    auto written = utils::CompileEmbedTemplate(set, "cert.pem", path, path, variables,
                                               utils::FileMode::kSecret);
    if (!written) {
      log::Printf("[HAPROXY] Failed to fech ssl cert for domain {}: {}", cert.Domain,
                  written.error());
      continue;
    }
    if (*written) *changed = true;
    // Reached for unchanged files too: listed means in place, changed means rewritten.
    listed.push_back(cert);
  }
  return listed;
}

}  // namespace

void OneRulePerAclName(std::vector<ListServicesResponseServiceLink>& claimFirst,
                       std::vector<ListServicesResponseServiceLink>& links) {
  // Shared by both calls, so a rule in links loses to one in claimFirst with the same name and
  // port, and repeats within one list are removed as well. The port is part of the key because
  // each front end has its own conditions: one uuid may serve both 80 and 443.
  std::set<std::pair<int64_t, std::string>> defined;
  claimAclNames(claimFirst, defined);
  claimAclNames(links, defined);
}

std::vector<ListServicesResponseServiceLink> haproxyLinks(
    const std::vector<ListServicesResponseServiceLink>& links) {
  return checkedLinks("HAPROXY", links, CheckMeshLink, checkHaproxyRule, printedByHaproxy);
}

std::vector<ListServicesResponseServiceLink> nginxLinks(
    const std::vector<ListServicesResponseServiceLink>& links) {
  std::vector<ListServicesResponseServiceLink> kept =
      checkedLinks("NGINX", links, CheckMeshLink, checkNginxRule,
                   [](const ServiceRunLoadBalancerRule&) { return true; });
  // Runs after the checks, so a rule already refused cannot hold a port against a valid one.
  keepFirstRulePerPublicPort(kept);
  return kept;
}

Result<bool> writeHaproxyConfigFiles(const openapi::ListServicesResponseService& s,
                                     std::string_view containerId, const std::string& dir) {
  const std::string certDir = dir + "/tls";
  // dir comes first, as certDir lies inside it.
  for (const std::string& d : {dir, certDir}) {
    if (auto made = makeConfigDir(d); !made) {
      log::Printf("[HAPROXY] Failed to create config directory: {}", made.error());
      return Fail(made.error());
    }
  }
  bool changed = false;
  // Certificates go first because the list and haproxy.cfg are rendered from what this returns,
  // which leaves out a certificate whose file could not be written.
  std::vector<X509Certificate> listed = writeCertificates(s.Certificates, certDir, &changed);

  const embed::FileSet& set = embed::Set(kLbTemplateSet);
  const std::string listPath = dir + "/crt-list.txt";
  texttemplate::Map listVariables = {{"Certificates", Value::From(listed)}};
  auto list = utils::CompileEmbedTemplate(set, "crt-list.txt", listPath, listPath, listVariables);
  // A failed list is logged and the run goes on, while a failed haproxy.cfg further down ends it.
  if (!list) {
    log::Printf("[HAPROXY] Failed to generate crl list: {}", list.error());
  } else if (*list) {
    changed = true;
  }

  log::Printf("[HAPROXY] -- Compile Template for container {}...", containerId);
  texttemplate::Map variables = {
      {"ContainerId", Value::Text(std::string(containerId))},
      {"EnvironmentGroupUuid", Value::From(s.EnvironmentGroupUuid)},
      {"LoggerDomain", Value::From(s.LoggerDomain)},
      {"PrometheusDomain", Value::From(s.PrometheusDomain)},
      {"LoggerLocalExposedPort", Value::Int(7428)},
      {"PromLocalExposedPort", Value::Int(7090)},
      {"ServiceUuid", Value::From(s.ServiceUuid)},
      {"ServiceId", Value::From(s.ServiceId)},
      {"ServiceName", Value::From(s.ServiceName)},
      {"Links", Value::From(haproxyLinks(s.Links))},
      {"Certificates", Value::From(listed)},
      {"EnvoyContainerHost", Value::Text(kServiceMeshHost)},
      {"AcmeChallengeHost", Value::Text(metadata::ServerPrivateHost())},
      {"AcmeChallengePort", Value::Text("8888")},
  };
  const std::string cfgPath = dir + "/haproxy.cfg";
  auto cfg = utils::CompileEmbedTemplate(set, "haproxy.cfg", cfgPath, cfgPath, variables);
  if (!cfg) {
    log::Printf("[HAPROXY] Failed to create main config file: {}", cfg.error());
    return Fail(cfg.error());
  }
  if (*cfg) changed = true;

  // The page is copied from the embedded set as it is, without the template step.
  auto page = set.Find("503.http");
  if (!page) {
    Error err = Errorf("open 503.http: file does not exist");
    log::Printf("[HAPROXY] Failed to read error page file: {}", err);
    return Fail(err);
  }
  if (auto written = writeConfigFile(dir + "/503.http", *page, 0644); !written) {
    log::Printf("[HAPROXY] Failed to write error page file: {}", written.error());
    return Fail(written.error());
  }
  return changed;
}

// Unlike the haproxy writer this creates no directory, so dir must exist before the call;
// ReloadNginx makes it.
Result<bool> writeNginxConfigFile(const openapi::ListServicesResponseService& s,
                                  std::string_view containerId, const std::string& dir,
                                  std::string_view envoyHost) {
  log::Print("[NGINX] -- Compile Template...");
  texttemplate::Map variables = {
      {"ContainerId", Value::Text(std::string(containerId))},
      {"environmentGroupUuid", Value::From(s.EnvironmentGroupUuid)},
      {"ServiceUuid", Value::From(s.ServiceUuid)},
      {"ServiceId", Value::From(s.ServiceId)},
      {"ServiceName", Value::From(s.ServiceName)},
      {"Links", Value::From(nginxLinks(s.Links))},
      {"EnvoyContainerHost", Value::Text(std::string(envoyHost))},
  };
  const std::string path = dir + "/nginx.conf";
  auto written =
      utils::CompileEmbedTemplate(embed::Set(kLbTemplateSet), "nginx.conf", path, path, variables);
  if (!written) {
    log::Printf("[NGINX] Failed to create main config file: {}", written.error());
    return Fail(written.error());
  }
  return *written;
}

}  // namespace kestovan::docker
