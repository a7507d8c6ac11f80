// pkg/externals/orchestrator/generated/json_reader.hpp
//
// A pull reader over one JSON text, for decoding straight from the bytes into records (no
// document tree). The caller walks the text value by value: it asks what comes next, reads a
// scalar, enters an object or a list and steps through its members, or skips a value. Every
// value is checked in full, skipped ones included, so a text the reader accepts is exactly a
// text a conforming parser accepts.
//
// How values read (the rules of the wire codec rely on them):
//   - texts are unescaped; an escaped half of a surrogate pair without its other half reads as
//     U+FFFD; a byte that begins no valid UTF-8 sequence inside a text stops the reading with
//     InvalidUtf8 (the caller repairs the input and reads again);
//   - a number is an integer when it has no fraction and no exponent and fits 64 bits (signed
//     when negative, unsigned otherwise), else a double; a number whose double value is not
//     finite fails the text, as does nesting deeper than kMaxDepth.
// Failures of the text are thrown as SyntaxError (with a byte offset, never the text itself);
// they never leave the decoder that uses the reader.
//
// Our own rather than a library's: the DOM parser spent most of a decode building and freeing
// its tree; simdjson's On-Demand front end does not check values it skips and refuses lone
// surrogate escapes, and rapidjson's SAX reader was slower here without doing any of the work.
//
// Not thread-safe; one reader per decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestovan::openapi::wire_json_internal {

inline constexpr size_t kMaxDepth = 10000;

// The text is not JSON: `offset` counts the bytes up to and including the fault; `too_deep`
// marks nesting beyond kMaxDepth.
struct SyntaxError {
  size_t offset = 0;
  bool too_deep = false;
};

// A text holds a byte that begins no valid UTF-8 sequence.
struct InvalidUtf8 {};

enum class ValueKind { kNull, kBool, kNumber, kText, kList, kObject };

// A number as written, classified as the decoders see it.
struct Number {
  enum class Kind { kSigned, kUnsigned, kDouble };
  Kind kind = Kind::kUnsigned;
  int64_t i = 0;   // kSigned
  uint64_t u = 0;  // kUnsigned
  double d = 0;    // kDouble

  bool IsInteger() const { return kind != Kind::kDouble; }
  double AsDouble() const {
    return kind == Kind::kSigned     ? static_cast<double>(i)
           : kind == Kind::kUnsigned ? static_cast<double>(u)
                                     : d;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the next value (skipping white space); fails at the end of the text or on a
  // byte that starts no value.
  ValueKind Peek();
  // Reads null when it comes next and returns true; else reads nothing.
  bool TryNull();
  void ReadNull();
  bool ReadBool();
  Number ReadNumber();
  // Replaces `out` with the next text value.
  void ReadText(std::string& out);
  // The next text value: a view of the input when it holds no escape, else of `scratch`.
  std::string_view ReadTextView(std::string& scratch);

  // Objects: EnterObject() reads "{"; then each NextMember(key, scratch) reads the separator
  // and the member's key and ":" and returns true, or reads "}" and returns false.
  void EnterObject();
  bool NextMember(std::string_view& key, std::string& scratch);
  // Lists: EnterList() reads "["; each NextElement() reads the separator and returns true
  // when a value follows, or reads "]" and returns false.
  void EnterList();
  bool NextElement();

  // Reads and checks the next value, keeping nothing.
  void Skip();
  // Reads the next value as a free-form JSON value.
  nlohmann::json ReadJson();
  // Fails unless only white space is left.
  void ExpectEnd();
  // A second reader of the same text from the current position (to read the next value twice).
  JsonReader Fork() const { return *this; }

 private:
  [[noreturn]] void FailAt(const char* at) const;
  void SkipSpace() {
    // Every blank is at most ' ', and most texts have few blanks: one comparison passes a token.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  // Reads the opening quote of a text.
  void OpenText();
  // The first quote or backslash from `p` on, checking the bytes before it.
  const char* FindTextEnd(const char* p) const;
  // Reads the rest of a text from p_ (after its opening quote or inside it), appending the
  // unescaped bytes to `out`.
  void ReadTextRest(std::string& out);
  void ReadEscape(std::string& out);
  void Literal(std::string_view word);
  // Reads `open` and goes one level deeper.
  void Enter(char open);
  void Descend();
  // Reads the separator before the next member or element, or the closing `close`.
  bool NextEntry(char close);

  const char* p_;
  const char* const begin_;
  const char* const end_;
  size_t depth_ = 0;
  bool just_entered_ = false;  // no member or element of the innermost object or list read yet
};

}  // namespace kestovan::openapi::wire_json_internal
