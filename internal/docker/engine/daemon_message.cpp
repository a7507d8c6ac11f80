#include "internal/docker/engine/daemon_message.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kestovan::docker {

namespace {

void SkipSpace(std::string_view& rest) {
  while (!rest.empty() && std::string_view(" \t\n\r").contains(rest.front())) rest.remove_prefix(1);
}

// Skips JSON's white space, then takes `token` when it comes next.
bool Take(std::string_view& rest, char token) {
  SkipSpace(rest);
  if (rest.empty() || rest.front() != token) return false;
  rest.remove_prefix(1);
  return true;
}

// Appends a code point of the basic plane that is not a surrogate, as UTF-8.
void AppendUtf8(unsigned code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// A character of a JSON string that stands for itself and is ASCII.
bool Plain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// Takes a JSON string in ASCII into `out`. False at what it leaves to the JSON library: a byte
// outside ASCII, a surrogate escape (\ud800-\udfff), or anything that is not such a string.
bool TakeString(std::string_view& rest, std::string* out) {
  static constexpr std::string_view kEscapes = "\"\\/bfnrt";
  static constexpr std::string_view kEscaped = "\"\\/\b\f\n\r\t";
  if (!Take(rest, '"')) return false;
  for (;;) {
    size_t plain = 0;
    while (plain < rest.size() && Plain(rest[plain])) ++plain;
    out->append(rest.substr(0, plain));
    rest.remove_prefix(plain);
    if (rest.empty()) return false;
    const char c = rest.front();
    rest.remove_prefix(1);
    if (c == '"') return true;
    if (c != '\\' || rest.empty()) return false;
    const char escape = rest.front();
    rest.remove_prefix(1);
    if (const size_t simple = kEscapes.find(escape); simple != std::string_view::npos) {
      out->push_back(kEscaped[simple]);
      continue;
    }
    unsigned code = 0;
    if (escape != 'u' || rest.size() < 4) return false;
    const auto [end, failure] = std::from_chars(rest.data(), rest.data() + 4, code, 16);
    if (failure != std::errc() || end != rest.data() + 4 || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    rest.remove_prefix(4);
    AppendUtf8(code, out);
  }
}

// The text of a body that is just {"message": "<ASCII text>"}; nullopt for any other body.
std::optional<std::string> OnlyMessage(std::string_view body) {
  std::string name, message;
  if (!Take(body, '{') || !TakeString(body, &name) || name != "message" || !Take(body, ':') ||
      !TakeString(body, &message) || !Take(body, '}')) {
    return std::nullopt;
  }
  SkipSpace(body);
  if (!body.empty()) return std::nullopt;
  return message;
}

}  // namespace

std::string DaemonMessage(int status, const std::string& body) {
  if (auto message = OnlyMessage(body)) return *message;
  try {
    nlohmann::json answer = nlohmann::json::parse(body);
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string()) {
      return answer["message"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  std::string text = body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return fmt::format("engine answered status {} without a message", status);
  return text;
}

}  // namespace kestovan::docker
