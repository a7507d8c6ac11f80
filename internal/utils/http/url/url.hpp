// internal/utils/http/url/url.hpp
//
// URLs as the HTTP client meets them (RFC 3986): an absolute URL split into its parts, a
// reference (a redirect's Location) resolved against the URL it came from, whether two URLs
// share an origin, and the form of a URL that error texts may show.
//
// Parsing keeps the path and query exactly as written, with no dot-segment folding and no
// re-encoding, so that what a caller built is what goes on the wire. It refuses control
// characters and blanks anywhere, a malformed host (an IPv6 literal goes in brackets; IPv6
// zones are not taken) and a port outside 1-65535. Any scheme parses; the client decides which
// it speaks. Resolution is RFC 3986 section 5.2, whose merge does remove dot segments.
// User information ("user:password@") is kept for Basic authorisation and left out of
// RedactedUrl, as are the query and the fragment, which may carry credentials too.
// IsStrictlyEncoded tells whether a parsed URL is also encoded as stricter parsers want it, for
// a URL handed on to another program's configuration.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::http {

struct Url {
  std::string scheme;                   // in lower case
  bool has_authority = false;           // "//" followed the scheme
  std::optional<std::string> userinfo;  // before "@", as written (percent-encoded)
  std::string host;                     // as written; an IPv6 literal without its brackets
  std::optional<uint16_t> port;         // unset: the scheme's default
  std::string path;                     // as written, possibly empty
  std::optional<std::string> query;     // after "?"
  std::optional<std::string> fragment;  // after "#"

  // The port, else the scheme's default (80 for http, 443 for https), else 0.
  uint16_t EffectivePort() const;
  // The host as it is written in a URL: an IPv6 literal in brackets.
  std::string HostText() const;
  // The Host header's value: the host, with ":port" when the port is not the scheme's default.
  std::string HostHeader() const;
  // The request line's target: the path ("/" when empty), then "?" and the query if any.
  std::string RequestTarget() const;
  // The user information percent-decoded, as "user:password" ("user:" without a password), or
  // nullopt when the URL has none.
  std::optional<std::string> Credentials() const;
  // The whole URL as text (RFC 3986 section 5.3).
  std::string ToString() const;
};

// An absolute URL: a scheme, and the rest as RFC 3986 allows it.
Result<Url> ParseUrl(std::string_view text);

// Whether `url` (from ParseUrl) is percent-encoded as RFC 3986 writes it: its user information
// holds only unreserved characters, sub-delimiters, ":" and "@" (ParseUrl splits the user
// information off at the last "@"), and every "%" of the user information, path, query and
// fragment begins a "%XX" escape of two hexadecimal digits.
bool IsStrictlyEncoded(const Url& url);

// The URL that `reference` (absolute, or relative to `base`) names.
Result<Url> ResolveReference(const Url& base, std::string_view reference);

// Same scheme, same host (compared without regard to case) and same effective port.
bool SameOrigin(const Url& a, const Url& b);

// `url` without its user information, query and fragment: what an error text may show. Works on
// any text, a URL that does not parse included.
std::string RedactedUrl(std::string_view url);

}  // namespace kestovan::http
