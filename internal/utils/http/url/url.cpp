/*
 * Parses, prints, resolves and compares URLs, keeping their components percent-encoded as written;
 * only Credentials decodes. Split cuts text at its delimiters without judging most of it, and
 * ParseUrl adds the checks and fills a Url. ResolveReference assembles a new URL as text and sends
 * it through ParseUrl, so a redirect target meets the same checks as a first URL. ParseUrl
 * lower-cases the scheme, which the default port lookup relies on, but the host keeps its case.
 */
#include "internal/utils/http/url/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/base/text.hpp"

namespace kestovan::http {
namespace {

// A reference split into its five components (RFC 3986 appendix B); an absent component is
// nullopt, which differs from an empty one ("http://h/p?" has an empty query).
struct Parts {
  // Views into the text given to Split, which must outlive them.
  std::optional<std::string_view> scheme, authority;
  std::string_view path;
  std::optional<std::string_view> query, fragment;
};

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // Zero stands for "no default". ParsePort refuses 0, so a parsed port never equals it and
  // HostHeader writes the port out.
  return 0;
}

bool IsScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

Parts Split(std::string_view s) {
  Parts parts;
  // The first delimiter has to be the colon: "a/b:c" meets "/" first and so is a path without a
  // scheme.
  if (const size_t colon = s.find_first_of(":/?#");
      colon != std::string_view::npos && s[colon] == ':' && IsScheme(s.substr(0, colon))) {
    parts.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    // A search without a match gives npos, the largest size_t, which min turns into the end of the
    // text.
    const size_t end = std::min(s.find_first_of("/?#"), s.size());
    parts.authority = s.substr(0, end);
    s.remove_prefix(end);
  }
  const size_t path_end = std::min(s.find_first_of("?#"), s.size());
  parts.path = s.substr(0, path_end);
  s.remove_prefix(path_end);
  if (s.starts_with('?')) {
    // The fragment starts at the first "#", so a "?" after it is part of the fragment: "p#a?b" has
    // no query.
    const size_t query_end = std::min(s.find('#'), s.size());
    parts.query = s.substr(1, query_end - 1);
    s.remove_prefix(query_end);
  }
  if (s.starts_with('#')) parts.fragment = s.substr(1);
  return parts;
}

// Letters, digits and the characters RFC 3986 allows unencoded in a registered name.
bool IsHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses "80x", and the wider type lets 65536 be seen as too large instead of
  // wrapping to 0.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Failf("invalid port {}", text::Quote(text));
  }
  return static_cast<uint16_t>(value);
}

Result<> ParseAuthority(std::string_view authority, Url& url) {
  url.has_authority = true;
  // The last "@" divides, so "a@b@h" has the user information "a@b" and the host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    in6_addr address;
    // The brackets are not stored: "[::1]:8080" gives the host "::1" and the port "8080". Without
    // a closing bracket the host is empty and the next check returns before `close` is used.
    url.host = std::string(authority.substr(1, close == std::string_view::npos ? 0 : close - 1));
    if (close == std::string_view::npos || ::inet_pton(AF_INET6, url.host.c_str(), &address) != 1) {
      return Failf("invalid IPv6 address in the host");
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Failf("invalid character after the host");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // Splits at the last colon; in "a:b:80" the host would be "a:b", which the character check
    // then refuses.
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : url.host) {
      if (!IsHostCharacter(c))
        return Failf("invalid character {} in the host", text::Quote({&c, 1}));
    }
  }
  if (!port.empty()) {
    auto number = ParsePort(port);
    if (!number) return Fail(number.error());
    url.port = *number;
  }
  return {};
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  auto drop_last_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // The search starts at 1 to pass the segment's own leading slash, so "/b/c" moves "/b".
      const size_t end = std::min(in.find('/', 1), in.size());
      out.append(in, 0, end);
      in.erase(0, end);
    }
  }
  return out;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" that starts no valid escape is copied as it is. Decoding happens once: "%2541" becomes
    // "%41", not "A".
    if (const int byte = text::EscapedByteAt(text, i); byte >= 0) {
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool HasOnlyValidEscapes(std::string_view text) {
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (text::EscapedByteAt(text, at) < 0) return false;
  }
  return true;
}

// What RFC 3986 allows in user information, and "@", which the split at the last "@" leaves in.
bool IsUserinfoCharacter(char c) { return IsHostCharacter(c) || c == ':' || c == '@' || c == '%'; }

std::string Authority(const Url& url) {
  std::string out;
  if (url.userinfo) out += *url.userinfo + "@";
  out += url.HostText();
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace

uint16_t Url::EffectivePort() const { return port.value_or(DefaultPort(scheme)); }

std::string Url::HostText() const {
  // Only an IPv6 address can hold a colon here, since ParseAuthority refuses one in a name.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Url::HostHeader() const {
  if (!port || *port == DefaultPort(scheme)) return HostText();
  return HostText() + ":" + std::to_string(*port);
}

std::string Url::RequestTarget() const {
  // An empty path is sent as "/" but stays empty in the Url. The fragment is left out, as HTTP
  // does not send it.
  std::string target = path.empty() ? "/" : path;
  if (query) target += "?" + *query;
  return target;
}

std::optional<std::string> Url::Credentials() const {
  if (!userinfo) return std::nullopt;
  // Split before decoding, so an encoded colon stays in the user name: "us%3Aer:p%40ss" becomes
  // "us:er:p@ss". Without a colon the password is empty, as in "user:".
  const size_t colon = userinfo->find(':');
  if (colon == std::string::npos) return PercentDecoded(*userinfo) + ":";
  return PercentDecoded(std::string_view(*userinfo).substr(0, colon)) + ":" +
         PercentDecoded(std::string_view(*userinfo).substr(colon + 1));
}

std::string Url::ToString() const {
  std::string out = scheme + ":";
  if (has_authority) out += "//" + Authority(*this);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  // As unsigned values, bytes from 0x80 up pass this check; as signed ones they would be negative
  // and refused.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return Failf("invalid character in the URL");
  }
  const Parts parts = Split(text);
  if (!parts.scheme) return Failf("missing protocol scheme");
  Url url;
  for (char c : *parts.scheme) url.scheme += static_cast<char>(std::tolower(c));
  if (parts.authority) {
    if (auto parsed = ParseAuthority(*parts.authority, url); !parsed) return Fail(parsed.error());
  }
  url.path = parts.path;
  if (parts.query) url.query = std::string(*parts.query);
  if (parts.fragment) url.fragment = std::string(*parts.fragment);
  return url;
}

// A stricter test than ParseUrl, which accepts broken escapes such as "%zz". The host needs no
// check, as parsing already refuses "%" in it.
bool IsStrictlyEncoded(const Url& url) {
  if (url.userinfo &&
      (!std::all_of(url.userinfo->begin(), url.userinfo->end(), IsUserinfoCharacter) ||
       !HasOnlyValidEscapes(*url.userinfo))) {
    return false;
  }
  return HasOnlyValidEscapes(url.path) && HasOnlyValidEscapes(url.query.value_or("")) &&
         HasOnlyValidEscapes(url.fragment.value_or(""));
}

Result<Url> ResolveReference(const Url& base, std::string_view reference) {
  const Parts r = Split(reference);
  std::string target = r.scheme ? std::string(*r.scheme) : base.scheme;
  target += ":";
  std::string path;
  std::optional<std::string_view> query = r.query;
  if (r.scheme || r.authority) {
    if (r.authority) target += "//" + std::string(*r.authority);
    path = RemoveDotSegments(r.path);
  } else {
    if (base.has_authority) target += "//" + Authority(base);
    if (r.path.empty()) {
      path = base.path;
      if (!query && base.query) query = *base.query;
    } else if (r.path.starts_with('/')) {
      path = RemoveDotSegments(r.path);
    } else if (base.has_authority && base.path.empty()) {
      path = RemoveDotSegments("/" + std::string(r.path));
    } else {
      const size_t slash = base.path.rfind('/');
      const std::string merged =
          (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + std::string(r.path);
      path = RemoveDotSegments(merged);
    }
  }
  target += path;
  if (query) target += "?" + std::string(*query);
  if (r.fragment) target += "#" + std::string(*r.fragment);
  return ParseUrl(target);
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && text::EqualFold(a.host, b.host) &&
         a.EffectivePort() == b.EffectivePort();
}

std::string RedactedUrl(std::string_view url) {
  // Works on raw text, so it also handles a URL that ParseUrl refuses. The query and fragment go
  // first, so that an "@" inside them is not mistaken for the end of user information.
  url = url.substr(0, url.find_first_of("?#"));
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(url);
  const size_t start = separator + 3;
  const size_t at = url.substr(0, url.find('/', start)).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

}  // namespace kestovan::http
