#include "internal/utils/redact/redact.hpp"

#include <cstdint>

#include "internal/base/text.hpp"

namespace kestovan::redact {
namespace {

constexpr std::string_view kCutMark = "...(truncated)";
constexpr std::string_view kSecretNames[] = {"jwt",      "token", "secret",
                                             "password", "key",   "authorization"};
constexpr std::string_view kAuthorization = "authorization";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (text::EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

bool IsSecretName(std::string_view name) {
  for (std::string_view word : kSecretNames) {
    if (ContainsFold(name, word)) return true;
  }
  return false;
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

// The four hex digits at `i`, or -1.
int32_t Hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int32_t value = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = Lower(text[k]);
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A JSON string literal starting at the quote at `start`.
struct StringLiteral {
  size_t end = 0;       // just past the closing quote, or the end of the text when cut
  bool closed = false;  // the closing quote is there
  std::string decoded;  // the value with its escapes read
};

StringLiteral ReadString(std::string_view text, size_t start) {
  StringLiteral literal;
  size_t i = start + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      literal.closed = true;
      literal.end = i + 1;
      return literal;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      literal.decoded += c;
      ++i;
      continue;
    }
    char escaped = text[i + 1];
    i += 2;
    switch (escaped) {
      case 'b':
        literal.decoded += '\b';
        break;
      case 'f':
        literal.decoded += '\f';
        break;
      case 'n':
        literal.decoded += '\n';
        break;
      case 'r':
        literal.decoded += '\r';
        break;
      case 't':
        literal.decoded += '\t';
        break;
      case 'u': {
        int32_t code = Hex4(text, i);
        if (code < 0) {
          literal.decoded += "\\u";
          break;
        }
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i] == '\\' &&
            text[i + 1] == 'u') {
          int32_t low = Hex4(text, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;  // a lone surrogate
        text::AppendUtf8(literal.decoded, static_cast<char32_t>(code));
        break;
      }
      default:
        literal.decoded += escaped;
        break;  // '"', '\\', '/' and anything unexpected
    }
  }
  literal.end = text.size();
  return literal;
}

// `value` written back as a JSON string literal (without its closing quote when `closed` is
// false, as the original was cut there).
std::string WriteString(std::string_view value, bool closed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  if (closed) out += '"';
  return out;
}

// Just past the JSON value starting at `i`: a string, a balanced object or list (or the end of
// the text when cut), or a bare word such as a number.
size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return ReadString(text, i).end;
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = ReadString(text, i).end;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']' && text[i] != '"') {
    ++i;
  }
  return i;
}

// Just past the user information of a URL whose "://" ends at `i`, or `i` when it has none.
size_t SkipUserInfo(std::string_view text, size_t i) {
  size_t end = i;
  while (end < text.size() && !IsSpace(text[end]) &&
         std::string_view("/?#\"'<>\\").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  size_t at = text.substr(i, end - i).rfind('@');
  return at == std::string_view::npos ? i : i + at + 1;
}

// True when `i` is the colon after a header name ending in "Authorization" ("Authorization",
// "Proxy-Authorization") that starts a line or follows a blank.
bool AfterAuthorizationName(std::string_view text, size_t i) {
  if (i < kAuthorization.size() ||
      !text::EqualFold(text.substr(i - kAuthorization.size(), kAuthorization.size()),
                       kAuthorization)) {
    return false;
  }
  size_t name_start = i - kAuthorization.size();
  return name_start == 0 ||
         std::string_view("\n\t -").find(text[name_start - 1]) != std::string_view::npos;
}

}  // namespace

std::string Secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      StringLiteral literal = ReadString(text, i);
      size_t colon = SkipSpace(text, literal.end);
      if (literal.closed && colon < text.size() && text[colon] == ':' &&
          IsSecretName(literal.decoded)) {
        size_t value = SkipSpace(text, colon + 1);
        out.append(text.substr(i, value - i));
        out += '"';
        out += kRedacted;
        out += '"';
        i = SkipValue(text, value);
        continue;
      }
      // A text inside the string (nested JSON, a header, a URL) is redacted in turn.
      std::string inner = Secrets(literal.decoded);
      if (inner == literal.decoded) {
        out.append(text.substr(i, literal.end - i));
      } else {
        out += WriteString(inner, literal.closed);
      }
      i = literal.end;
      continue;
    }
    if (c == ':' && AfterAuthorizationName(text, i)) {
      size_t value = SkipSpace(text, i + 1);
      size_t line_end = text.find('\n', value);
      if (line_end == std::string_view::npos) line_end = text.size();
      if (line_end > value && text[line_end - 1] == '\r') --line_end;
      out.append(text.substr(i, value - i));
      out += kRedacted;
      i = line_end;
      continue;
    }
    if (c == ':' && text.substr(i).starts_with("://")) {
      out += "://";
      i = SkipUserInfo(text, i + 3);
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string Capped(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit > kCutMark.size() ? limit - kCutMark.size() : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += kCutMark;
  return out;
}

}  // namespace kestovan::redact
