// Lexing and parsing of template.hpp's language into the tree of tree.hpp. Both stages report
// a failure by throwing ParseFailure, which Template::Parse turns into an Error value.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/utils/texttemplate/template.hpp"
#include "internal/utils/texttemplate/tree.hpp"

namespace kestovan::texttemplate {
namespace {

// `offset` is a byte position in the template source, and `message` has no position in it;
// Template::Parse works out the line from the offset.
struct ParseFailure {
  size_t offset;
  std::string message;
};

// Line breaks count as blanks, so a trim marker removes them and an action may run over several
// lines.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII only: a letter such as é outside a literal ends up as an unrecognized or bad character.
bool IsAlpha(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlphaNumeric(char c) { return IsAlpha(c) || IsDigit(c); }

enum class Tok {
  kText,
  kLeftDelim,
  kRightDelim,
  kIdentifier,
  kKeyword,
  kField,
  kVariable,
  kConstant,  // number, text, character or boolean literal
  kNil,
  kDot,
  kLeftParen,
  kRightParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

// `begin` and `end` are byte offsets into the source, `end` being one past the token.
// `space_before` tells .a.b, one operand, from .a .b, two operands. `constant` is filled only for
// kConstant.
struct Token {
  Tok type;
  std::string val;  // the source text (for kText: the text after trimming)
  size_t begin = 0;
  size_t end = 0;
  bool space_before = false;
  Value constant;
};

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::kEOF:
      return "EOF";
    case Tok::kKeyword:
      return "<" + t.val + ">";
    default:
      return text::Quote(t.val);
  }
}

// ---------------------------------------------------------------------------------------
// Literals.

// Decodes the body of a quoted literal (without its quotes) with the escapes of the reference
// language. `quote` is the delimiter, the only quote character that may be escaped.
// Returns false on a malformed escape.
bool Unescape(std::string_view in, char quote, std::string* out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    // Steps onto the character after the backslash; a backslash at the very end has none and is
    // malformed.
    if (++i >= in.size()) return false;
    char e = in[i];
    switch (e) {
      case 'a':
        *out += '\a';
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'v':
        *out += '\v';
        break;
      case '\\':
        *out += '\\';
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t v = 0;
        for (size_t k = 1; k <= digits; ++k) {
          if (i + k >= in.size()) return false;
          int h = text::HexDigitValue(in[i + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<char32_t>(h);
        }
        // Leaves i on the last digit; the loop's own step then moves past it.
        i += digits;
        if (e == 'x') {
          *out += static_cast<char>(v);
        } else {
          // Surrogates and values above 0x10ffff are not code points that UTF-8 can encode.
          if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
          text::AppendUtf8(*out, v);
        }
        break;
      }
      default:
        // Octal needs exactly three digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A. \400 would
        // be 256, too big for a byte, and fails below.
        if (e >= '0' && e <= '7') {
          unsigned v = 0;
          for (size_t k = 0; k < 3; ++k) {
            if (i + k >= in.size() || in[i + k] < '0' || in[i + k] > '7') return false;
            v = v * 8 + static_cast<unsigned>(in[i + k] - '0');
          }
          if (v > 255) return false;
          // i is on the first of the three digits, so two more are skipped here and the loop steps
          // past the last.
          i += 2;
          *out += static_cast<char>(v);
        } else if (e == quote) {
          *out += e;
        } else {
          // The other quote character lands here too: \' is malformed inside double quotes.
          return false;
        }
    }
  }
  return true;
}

// Reads the first code point of a UTF-8 text; returns its length (1 for a byte that does not
// start a valid sequence, which then stands for itself).
size_t DecodeRune(std::string_view s, char32_t* rune) {
  // Reads s[0] at once, so the text must not be empty; LexQuoted tests that first.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t len = b(0) < 0x80             ? 1
               : (b(0) & 0xe0) == 0xc0 ? 2
               : (b(0) & 0xf0) == 0xe0 ? 3
               : (b(0) & 0xf8) == 0xf0 ? 4
                                       : 0;
  // Either the first byte cannot start a sequence or the text ends before the sequence does.
  if (len == 0 || len > s.size()) {
    *rune = b(0);
    return 1;
  }
  // The mask drops the length bits of the first byte. For é, bytes C3 A9, it is 0x7f >> 2 = 0x1f,
  // leaving 3; the loop then gives 3 * 64 + 0x29 = 233.
  char32_t cp = len == 1 ? b(0) : b(0) & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) {
      *rune = b(0);
      return 1;
    }
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  *rune = cp;
  return len;
}

// A number literal as the reference language reads it: an integer (decimal, 0x hex, 0o or
// leading-0 octal, 0b binary; '_' separators) or, when it has a '.' or an exponent, a 64-bit
// float. Returns false for a malformed number.
bool ParseNumber(std::string_view text, size_t offset, Value* out) {
  // Separators are dropped before anything is checked: 1_000 is read as 1000.
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    // The sign is kept apart, because std::from_chars takes no plus sign and the range check below
    // works on the magnitude.
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  int base = 10;
  // The size test keeps a lone 0 decimal.
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1];
    if (p == 'x' || p == 'X') {
      base = 16, body.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, body.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, body.remove_prefix(2);
    } else if (IsDigit(p)) {
      // A leading 0 followed by a digit means octal: 017 is 15. In 08 the 8 is no octal digit, so
      // it stays unread and the literal fails.
      base = 8, body.remove_prefix(1);
    }
  }
  // Only decimal literals are searched for an exponent, since e is a digit in hex: 0x1e is 30.
  bool is_float = base == 10 && body.find_first_of(".eE") != std::string_view::npos;
  if (is_float) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    // The whole body has to be used up: in 1e the conversion stops before the e, so the literal is
    // malformed. A value out of a double's range, such as 1e999, fails as well.
    if (ec != std::errc() || ptr != body.data() + body.size()) return false;
    *out = Value::Float(negative ? -d : d, 64);
    return true;
  }
  // Happens when a prefix stands alone, as in 0x.
  if (body.empty()) return false;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  // Tested before the range: on overflow std::from_chars still moves past all digits, so a stray
  // character counts as bad syntax and a number that is merely too long reaches the overflow
  // message.
  if (ptr != body.data() + body.size()) return false;
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    // Throws instead of returning false, because LexNumber would report false as bad number
    // syntax.
    throw ParseFailure{offset, fmt::format("{} overflows int", text)};
  }
  if (ec != std::errc()) return false;
  // Negating while still unsigned avoids signed overflow: for a magnitude of 2^63 the subtraction
  // gives 2^63 again, which converts to the smallest int64_t.
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  *out = Value::Int(value);
  return true;
}

// ---------------------------------------------------------------------------------------
// Lexer.

class Lexer {
 public:
  // Keeps only a view, so the source has to outlive Run. The tokens own copies of their text, and
  // Run moves them out, so one Lexer serves for one run.
  explicit Lexer(std::string_view in) : in_(in) {}

  // Alternates between plain text and actions: it looks for the next "{{", emits the text before
  // it and hands over to LexComment or LexAction. Their result says whether the closing delimiter
  // had a trim marker, so that the following text loses its leading blanks.
  std::vector<Token> Run() {
    bool trim_next = false;
    while (true) {
      size_t open = in_.find("{{", pos_);
      size_t text_end = open == std::string_view::npos ? in_.size() : open;
      size_t text_begin = pos_;
      if (trim_next) {
        while (text_begin < text_end && IsSpace(in_[text_begin])) ++text_begin;
      }
      if (open == std::string_view::npos) {
        EmitText(text_begin, text_end);
        // The token list ends with kEOF. The parser relies on that, since its Next stays on the
        // last token instead of running off the list.
        Emit(Tok::kEOF, in_.size(), in_.size());
        return std::move(tokens_);
      }
      // The marker needs a blank after the dash: {{- 3}} trims and yields 3, while {{-3}} is the
      // number -3 with no trimming.
      bool trim_left = open + 3 < in_.size() && in_[open + 2] == '-' && IsSpace(in_[open + 3]);
      if (trim_left) {
        while (text_end > text_begin && IsSpace(in_[text_end - 1])) --text_end;
      }
      EmitText(text_begin, text_end);
      // Skips the braces and, with a marker, the dash and one blank.
      pos_ = open + 2 + (trim_left ? 2 : 0);
      trim_next = in_.substr(pos_).starts_with("/*") ? LexComment(open) : LexAction(open);
    }
  }

 private:
  // Returns {at a right delimiter, with a trim marker}.
  std::pair<bool, bool> AtRightDelim(size_t p) const {
    // The closing marker is four characters, blank, dash and two braces, so the blank belongs to
    // it.
    if (p + 3 < in_.size() && IsSpace(in_[p]) && in_[p + 1] == '-' &&
        in_.substr(p + 2, 2) == "}}") {
      return {true, true};
    }
    // substr accepts p equal to the input size and gives an empty view, so the end of input is
    // just not a delimiter; a larger p would throw.
    return {in_.substr(p, 2) == "}}", false};
  }

  void EmitText(size_t begin, size_t end) {
    // Text that trimming has emptied leaves no token.
    if (begin >= end) return;
    Token& t = Emit(Tok::kText, begin, end);
    t.val = std::string(in_.substr(begin, end - begin));
  }

  // The reference is good only until the next token is added, since the vector may move its
  // elements.
  Token& Emit(Tok type, size_t begin, size_t end) {
    Token t;
    t.type = type;
    t.begin = begin;
    t.end = end;
    t.val = std::string(in_.substr(begin, end - begin));
    tokens_.push_back(std::move(t));
    return tokens_.back();
  }

  bool LexComment(size_t open) {
    size_t close = in_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) throw ParseFailure{open, "unclosed comment"};
    auto [delim, trim] = AtRightDelim(close + 2);
    if (!delim) throw ParseFailure{open, "comment ends before closing delimiter"};
    pos_ = close + 2 + (trim ? 4 : 2);
    return trim;
  }

  bool LexAction(size_t open) {
    Emit(Tok::kLeftDelim, open, pos_);
    bool space = false;
    while (true) {
      // Tested before blanks are skipped, because the trim marker itself begins with a blank.
      auto [delim, trim] = AtRightDelim(pos_);
      if (delim) {
        size_t end = pos_ + (trim ? 4 : 2);
        Emit(Tok::kRightDelim, pos_, end).space_before = space;
        pos_ = end;
        return trim;
      }
      if (pos_ >= in_.size()) throw ParseFailure{open, "unclosed action"};
      char c = in_[pos_];
      if (IsSpace(c)) {
        space = true;
        ++pos_;
        continue;
      }
      size_t begin = pos_;
      Token t = LexToken(c);
      t.begin = begin;
      t.end = pos_;
      // LexToken sets the type and constant but not the text, which is copied here as written: a
      // variable keeps its "$", a field its "." and a string its quotes.
      if (t.val.empty()) t.val = std::string(in_.substr(begin, pos_ - begin));
      t.space_before = space;
      space = false;
      tokens_.push_back(std::move(t));
    }
  }

  // Reads one token starting at pos_ and leaves pos_ just behind it, from which LexAction takes
  // the token's extent. The caller has ruled out blanks, a closing delimiter and the end of input.
  Token LexToken(char c) {
    Token t;
    size_t begin = pos_;
    // Looks ahead without running past the input: beyond the end it gives a zero character, which
    // matches none of the tests below.
    auto next = [&](size_t k) { return pos_ + k < in_.size() ? in_[pos_ + k] : '\0'; };
    if (c == '"' || c == '\'') return LexQuoted(c);
    if (c == '`') {
      size_t close = in_.find('`', pos_ + 1);
      if (close == std::string_view::npos)
        throw ParseFailure{begin, "unterminated raw quoted string"};
      t.type = Tok::kConstant;
      // Text between backquotes is taken as it is, without escapes, and may contain line breaks.
      t.constant = Value::Text(std::string(in_.substr(pos_ + 1, close - pos_ - 1)));
      pos_ = close + 1;
      return t;
    }
    if (c == '$') {
      // A "$" with no name after it is a variable too, the one holding the root data.
      ++pos_;
      while (pos_ < in_.size() && IsAlphaNumeric(in_[pos_])) ++pos_;
      t.type = Tok::kVariable;
      CheckTerminator(begin);
      return t;
    }
    // A dot before a digit starts a number such as .5; otherwise it is a field, or dot itself when
    // no name follows.
    if (c == '.' && !IsDigit(next(1))) {
      ++pos_;
      if (!IsAlphaNumeric(next(0))) {
        t.type = Tok::kDot;
        return t;
      }
      while (pos_ < in_.size() && IsAlphaNumeric(in_[pos_])) ++pos_;
      t.type = Tok::kField;
      // A dot may follow a name, so .a.b becomes two field tokens, which ParseOperand joins again.
      CheckTerminator(begin);
      return t;
    }
    // A sign can only begin a number, as there is no arithmetic; a dash on its own is bad number
    // syntax.
    if (c == '.' || c == '+' || c == '-' || IsDigit(c)) return LexNumber();
    if (IsAlpha(c)) {
      while (pos_ < in_.size() && IsAlphaNumeric(in_[pos_])) ++pos_;
      std::string_view word = in_.substr(begin, pos_ - begin);
      CheckTerminator(begin);
      if (word == "true" || word == "false") {
        t.type = Tok::kConstant;
        t.constant = Value::Bool(word == "true");
      } else if (word == "nil") {
        t.type = Tok::kNil;
      } else if (word == "if" || word == "else" || word == "end" || word == "range" ||
                 word == "with" || word == "define" || word == "template" || word == "block" ||
                 word == "break" || word == "continue") {
        // Keywords the parser cannot handle, such as define, are included so that ParseList can
        // call them unsupported instead of reporting an undefined function.
        t.type = Tok::kKeyword;
      } else {
        t.type = Tok::kIdentifier;
      }
      return t;
    }
    ++pos_;
    switch (c) {
      case '(':
        t.type = Tok::kLeftParen;
        return t;
      case ')':
        t.type = Tok::kRightParen;
        return t;
      case '|':
        t.type = Tok::kPipe;
        return t;
      case ',':
        t.type = Tok::kComma;
        return t;
      case '=':
        t.type = Tok::kAssign;
        return t;
      case ':':
        if (next(0) != '=') throw ParseFailure{begin, "expected :="};
        ++pos_;
        t.type = Tok::kDeclare;
        return t;
      default:
        throw ParseFailure{begin, fmt::format("unrecognized character in action: {}",
                                              text::Quote(in_.substr(begin, 1)))};
    }
  }

  // A word must be followed by a blank, a delimiter or punctuation.
  void CheckTerminator(size_t begin) const {
    // The end of input passes here, and LexAction then reports the unclosed action.
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    if (IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
        c == '=' || in_.substr(pos_, 2) == "}}") {
      return;
    }
    throw ParseFailure{begin, fmt::format("bad character {}", text::Quote(in_.substr(pos_, 1)))};
  }

  // Finds the closing quote first and decodes the escapes afterwards, so a malformed escape is
  // reported only for a literal that is properly closed.
  Token LexQuoted(char quote) {
    size_t begin = pos_;
    size_t p = pos_ + 1;
    while (true) {
      if (p >= in_.size() || in_[p] == '\n') {
        throw ParseFailure{
            begin, quote == '"' ? "unterminated quoted string" : "unterminated character constant"};
      }
      if (in_[p] == '\\') {
        // Skips the escaped character, so the inner quote in "a\"b" does not end the literal. p
        // may land beyond the input, which the test at the top of the loop catches.
        p += 2;
        continue;
      }
      if (in_[p] == quote) break;
      ++p;
    }
    std::string_view body = in_.substr(begin + 1, p - begin - 1);
    pos_ = p + 1;
    std::string decoded;
    if (!Unescape(body, quote, &decoded)) throw ParseFailure{begin, "invalid syntax"};
    Token t;
    t.type = Tok::kConstant;
    if (quote == '"') {
      t.constant = Value::Text(std::move(decoded));
      return t;
    }
    char32_t rune = 0;
    // A character constant must decode to exactly one code point: for 'ab' DecodeRune reads 1 of 2
    // bytes, so it is malformed, as is ''.
    if (decoded.empty() || DecodeRune(decoded, &rune) != decoded.size()) {
      throw ParseFailure{
          begin, fmt::format("malformed character constant: {}", in_.substr(begin, pos_ - begin))};
    }
    // Characters become integers: 'a' is 97.
    t.constant = Value::Int(static_cast<int64_t>(rune));
    return t;
  }

  // Takes in whatever could belong to a number and leaves the verdict to ParseNumber. A leading 0
  // without a letter keeps the decimal digit set here, because ParseNumber decides on octal.
  Token LexNumber() {
    size_t begin = pos_;
    auto accept = [&](std::string_view set) {
      if (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) {
        ++pos_;
        return true;
      }
      return false;
    };
    auto accept_run = [&](std::string_view set) {
      while (accept(set)) {
      }
    };
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    accept_run(digits);
    if (accept(".")) accept_run(digits);
    // A size of 11 identifies the decimal set, ten digits and the underscore; the hex, octal and
    // binary sets have 23, 9 and 3 characters.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      accept_run("0123456789_");
    }
    std::string_view text = in_.substr(begin, pos_ - begin);
    Token t;
    t.type = Tok::kConstant;
    // A letter or digit left over spoils the number, as in 3abc. That is tested first, so
    // ParseNumber does not judge just the leading part.
    if ((pos_ < in_.size() && IsAlphaNumeric(in_[pos_])) ||
        !ParseNumber(text, begin, &t.constant)) {
      while (pos_ < in_.size() && IsAlphaNumeric(in_[pos_])) ++pos_;
      // By now the rest of the word has been taken in, so the message quotes 3abc and not just 3.
      throw ParseFailure{begin, fmt::format("bad number syntax: {}",
                                            text::Quote(in_.substr(begin, pos_ - begin)))};
    }
    return t;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<Token> tokens_;
};

// ---------------------------------------------------------------------------------------
// Parser.

enum class ListEnd { kEOF, kEnd, kElse };

// A recursive-descent parser over the finished token list. It keeps the names of the variables in
// scope on a stack, cut back at the end of each block much as the executor does with the values,
// so an undefined variable is found before anything runs.
class Parser {
 public:
  Parser(std::string_view src, std::vector<Token> tokens, Tree* tree)
      : src_(src), tokens_(std::move(tokens)), tree_(tree) {
    // Records the offset after each line break; together with the initial 0 these are the line
    // starts PosOf searches.
    for (size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  List ParseRoot() {
    ListEnd end;
    size_t at = 0;
    List list = ParseList(&end, &at);
    // Nothing is open at the top level, so an end or else has no partner.
    if (end == ListEnd::kEnd) throw ParseFailure{at, "unexpected {{end}}"};
    if (end == ListEnd::kElse) throw ParseFailure{at, "unexpected {{else}}"};
    return list;
  }

 private:
  const Token& Peek() const { return tokens_[next_]; }
  const Token& PeekAt(size_t k) const {
    // Looking past the end gives the last token, kEOF.
    size_t i = next_ + k < tokens_.size() ? next_ + k : tokens_.size() - 1;
    return tokens_[i];
  }
  // Repeats the last token once it is reached. The token list does not change after construction,
  // so the returned references stay valid while further tokens are read; callers depend on that.
  const Token& Next() {
    const Token& t = tokens_[next_];
    if (next_ + 1 < tokens_.size()) ++next_;
    return t;
  }
  const Token& Expect(Tok type, std::string_view context) {
    const Token& t = Next();
    if (t.type != type) {
      throw ParseFailure{t.begin, fmt::format("unexpected {} in {}", Describe(t), context)};
    }
    return t;
  }

  Pos PosOf(size_t offset) const {
    // line_starts_ is sorted: the line is the number of starts at or before the offset.
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    Pos pos;
    pos.line = static_cast<int>(it - line_starts_.begin());
    pos.col = static_cast<int>(offset - *(it - 1));
    return pos;
  }

  // Parses nodes up to {{end}}, {{else}} or the end of input; `*at` is where the ending
  // action starts. On {{else}} the tokens after the keyword are left unread.
  List ParseList(ListEnd* end, size_t* at) {
    List list;
    while (true) {
      const Token& t = Peek();
      if (t.type == Tok::kEOF) {
        *end = ListEnd::kEOF;
        *at = t.begin;
        return list;
      }
      if (t.type == Tok::kText) {
        Node node;
        node.type = Node::Type::kText;
        node.pos = PosOf(t.begin);
        node.text = t.val;
        list.push_back(std::move(node));
        Next();
        continue;
      }
      // Only a left delimiter can stand here: other tokens occur inside actions, and each action
      // is read through its right delimiter before the loop comes round.
      const Token& open = Next();  // left delimiter
      const Token& word = Peek();
      if (word.type == Tok::kKeyword) {
        if (word.val == "end") {
          Next();
          Expect(Tok::kRightDelim, "end");
          *end = ListEnd::kEnd;
          *at = open.begin;
          return list;
        }
        if (word.val == "else") {
          Next();
          *end = ListEnd::kElse;
          *at = open.begin;
          // The right delimiter is not checked, because ParseControl still has to see whether "if"
          // or "with" follows the else.
          return list;
        }
        if (word.val == "if" || word.val == "range" || word.val == "with") {
          Next();
          list.push_back(ParseControl(word.val, open.begin));
          continue;
        }
        // fmt prints doubled braces as single ones, so the text reads like {{break}}.
        throw ParseFailure{word.begin, fmt::format("{{{{{}}}}} is not supported", word.val)};
      }
      Node node;
      node.type = Node::Type::kAction;
      node.pos = PosOf(open.begin);
      node.pipe = ParsePipeline("command", Tok::kRightDelim);
      list.push_back(std::move(node));
    }
  }

  // Parses an if, range or with from behind its keyword through its {{end}}. Variables from its
  // pipeline stay in scope for the body and the else list, and are dropped at the end.
  Node ParseControl(const std::string& keyword, size_t begin) {
    size_t mark = vars_.size();
    Node node;
    node.type = keyword == "if"      ? Node::Type::kIf
                : keyword == "range" ? Node::Type::kRange
                                     : Node::Type::kWith;
    node.pos = PosOf(begin);
    node.pipe = ParsePipeline(keyword, Tok::kRightDelim);
    size_t body_mark = vars_.size();
    ListEnd end;
    size_t at = 0;
    node.list = ParseList(&end, &at);
    // What the body declared is gone before the else list is read; what the pipeline declared is
    // still there.
    vars_.resize(body_mark);
    if (end == ListEnd::kEOF) throw ParseFailure{at, "unexpected EOF"};
    if (end == ListEnd::kElse) {
      const Token& next = Peek();
      // Only the same keyword may follow: {{else with}} inside an if is an error, and range has no
      // such form.
      if (keyword != "range" && next.type == Tok::kKeyword && next.val == keyword) {
        // "{{else if p}}" reads as "{{else}}{{if p}}...{{end}}{{end}}" sharing the last end.
        Next();
        // The nested call reads the shared {{end}}, so nothing is left to read for the outer
        // block.
        node.else_list.push_back(ParseControl(keyword, at));
      } else {
        Expect(Tok::kRightDelim, "else");
        node.else_list = ParseList(&end, &at);
        if (end == ListEnd::kEOF) throw ParseFailure{at, "unexpected EOF"};
        // A second else in the same block ends up here.
        if (end != ListEnd::kEnd) throw ParseFailure{at, "expected end; found {{else}}"};
      }
    }
    vars_.resize(mark);
    return node;
  }

  bool Defined(const std::string& name) const {
    for (const auto& v : vars_) {
      if (v == name) return true;
    }
    return false;
  }

  static bool StartsOperand(Tok t) {
    return t == Tok::kIdentifier || t == Tok::kField || t == Tok::kVariable ||
           t == Tok::kConstant || t == Tok::kNil || t == Tok::kDot || t == Tok::kLeftParen;
  }

  // Parses an optional declaration and then the commands, through and including the `end` token,
  // which is the right delimiter or, for a nested pipeline, the right parenthesis. `context` names
  // the construct in messages and, as "range", permits two variables.
  Pipe ParsePipeline(const std::string& context, Tok end) {
    Pipe pipe;
    pipe.pos = PosOf(Peek().begin);
    // Declarations: "$x :=", "$x =", and in a range "$i, $v :=".
    if (Peek().type == Tok::kVariable) {
      Tok after = PeekAt(1).type;
      if (after == Tok::kDeclare || after == Tok::kAssign) {
        const Token& v = Next();
        pipe.is_assign = Next().type == Tok::kAssign;
        // Assigning with "=" needs a variable already in scope; ":=" makes a new one and has no
        // such condition.
        if (pipe.is_assign && !Defined(v.val)) {
          throw ParseFailure{v.begin, fmt::format("undefined variable {}", text::Quote(v.val))};
        }
        pipe.decl.push_back(v.val);
      } else if (after == Tok::kComma) {
        const Token& v = Next();
        if (context != "range") {
          throw ParseFailure{v.begin, fmt::format("too many declarations in {}", context)};
        }
        // Steps over the comma.
        Next();
        const Token& second = Next();
        if (second.type != Tok::kVariable || Next().type != Tok::kDeclare) {
          throw ParseFailure{second.begin, "range can only initialize variables"};
        }
        pipe.decl = {v.val, second.val};
      }
    }
    bool after_pipe = false;
    while (true) {
      const Token& t = Peek();
      if (t.type == end) {
        Next();
        break;
      }
      if (!StartsOperand(t.type)) {
        // Gives {{(.x}} a message of its own, since the action ended while a parenthesis was open.
        if (end == Tok::kRightParen && t.type == Tok::kRightDelim) {
          throw ParseFailure{t.begin, "unclosed left paren"};
        }
        throw ParseFailure{t.begin, fmt::format("unexpected {} in {}", Describe(t), context)};
      }
      pipe.cmds.push_back(ParseCommand(end, &after_pipe));
    }
    // Rejects both an empty pipeline and one whose last command was followed by "|", as in {{.x
    // |}}.
    if (pipe.cmds.empty() || after_pipe) {
      throw ParseFailure{Peek().begin, fmt::format("missing value for {}", context)};
    }
    // Later stages receive the previous result as an argument, which a constant, dot or nil cannot
    // take. Stages count from 1 in the message, so 1 | 2 names stage 2.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      Operand::Type first = pipe.cmds[i].args[0].type;
      if (first == Operand::Type::kConstant || first == Operand::Type::kDot ||
          first == Operand::Type::kNil) {
        throw ParseFailure{Peek().begin,
                           fmt::format("non executable command in pipeline stage {}", i + 1)};
      }
    }
    // New names enter the scope only after the commands are parsed, so $x := $x is an error unless
    // an outer $x exists, matching the order in EvalPipeline.
    if (!pipe.is_assign) {
      for (const auto& v : pipe.decl) vars_.push_back(v);
    }
    return pipe;
  }

  // One command: operands separated by blanks, ended by "|" (consumed; `*after_pipe` is then
  // set) or by the pipeline's end (left unread).
  Command ParseCommand(Tok end, bool* after_pipe) {
    Command cmd;
    size_t begin = Peek().begin;
    cmd.pos = PosOf(begin);
    size_t last = begin;
    *after_pipe = false;
    while (true) {
      cmd.args.push_back(ParseOperand());
      // The end of the last token read, so the recorded source stops before any blanks or "|" that
      // follow.
      last = tokens_[next_ - 1].end;
      const Token& t = Peek();
      // Either closing token ends the command, even the one that does not fit; ParsePipeline then
      // reports the mismatch.
      if (t.type == end || t.type == Tok::kRightDelim || t.type == Tok::kRightParen) break;
      if (t.type == Tok::kPipe) {
        Next();
        *after_pipe = true;
        break;
      }
      // Operands need a blank between them: "a""b" is an error although both halves are valid.
      if (!t.space_before || !StartsOperand(t.type)) {
        throw ParseFailure{t.begin, fmt::format("unexpected {} in operand", Describe(t))};
      }
    }
    cmd.source = std::string(src_.substr(begin, last - begin));
    return cmd;
  }

  Operand ParseOperand() {
    const Token& t = Next();
    Operand op;
    op.pos = PosOf(t.begin);
    switch (t.type) {
      case Tok::kIdentifier:
        op.type = Operand::Type::kFunction;
        op.name = t.val;
        // Built-in names are looked up first, so a registered function called len is not reached
        // from a template.
        op.builtin = BuiltinNamed(t.val);
        if (op.builtin == Builtin::kNone) {
          auto it = tree_->functions.find(t.val);
          if (it == tree_->functions.end()) {
            throw ParseFailure{t.begin, fmt::format("function {} not defined", text::Quote(t.val))};
          }
          // Points into the tree's own function map, so its entries must stay in place after
          // parsing.
          op.function = &it->second;
        }
        break;
      case Tok::kDot:
        op.type = Operand::Type::kDot;
        break;
      case Tok::kNil:
        op.type = Operand::Type::kNil;
        break;
      case Tok::kVariable:
        if (!Defined(t.val)) {
          throw ParseFailure{t.begin, fmt::format("undefined variable {}", text::Quote(t.val))};
        }
        op.type = Operand::Type::kVariable;
        op.name = t.val;
        break;
      case Tok::kField:
        op.type = Operand::Type::kField;
        // The chain holds names without the leading dot.
        op.chain.push_back(t.val.substr(1));
        break;
      case Tok::kConstant:
        op.type = Operand::Type::kConstant;
        op.constant = t.constant;
        break;
      case Tok::kLeftParen:
        op.type = Operand::Type::kPipe;
        // The recursive call reads through the closing parenthesis, so a field written right after
        // it continues this operand.
        op.pipe = std::make_shared<Pipe>(ParsePipeline("parenthesized pipeline", Tok::kRightParen));
        break;
      default:
        throw ParseFailure{t.begin, fmt::format("unexpected {} in operand", Describe(t))};
    }
    // Only fields joined without a blank belong to the operand: .a.b is one operand with two
    // names, .a .b is two operands.
    while (Peek().type == Tok::kField && !Peek().space_before) {
      // A function name cannot take a field directly; the call has to stand in parentheses, as in
      // (index .l 0).Name.
      if (op.type != Operand::Type::kField && op.type != Operand::Type::kVariable &&
          op.type != Operand::Type::kPipe) {
        throw ParseFailure{Peek().begin,
                           fmt::format("unexpected . after term {}", text::Quote(t.val))};
      }
      op.chain.push_back(Next().val.substr(1));
    }
    // The exact source, parentheses and chain included, which the executor quotes in its errors.
    op.source = std::string(src_.substr(t.begin, tokens_[next_ - 1].end - t.begin));
    return op;
  }

  // kNone sends the caller on to the registered functions.
  static Builtin BuiltinNamed(std::string_view name) {
    if (name == "and") return Builtin::kAnd;
    if (name == "or") return Builtin::kOr;
    if (name == "not") return Builtin::kNot;
    if (name == "eq") return Builtin::kEq;
    if (name == "ne") return Builtin::kNe;
    if (name == "index") return Builtin::kIndex;
    if (name == "len") return Builtin::kLen;
    return Builtin::kNone;
  }

  std::string_view src_;
  std::vector<Token> tokens_;
  size_t next_ = 0;
  // Not owned. The parser reads its function map and leaves pointers to its entries in the
  // operands.
  Tree* tree_;
  // Starts with "$", just as the executor's stack does.
  std::vector<std::string> vars_{"$"};
  std::vector<size_t> line_starts_{0};
};

}  // namespace

// The tree is on the heap and gets its functions before parsing starts, so the pointers that
// operands take into it stay valid when the finished Template takes over ownership.
Result<Template> Template::Parse(std::string_view name, std::string_view text, FuncMap functions) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  tree->functions = std::move(functions);
  try {
    Parser parser(text, Lexer(text).Run(), tree.get());
    tree->root = parser.ParseRoot();
  } catch (const ParseFailure& failure) {
    int line = 1;
    // Counts the line breaks before the failure: at offset 4 of "a\nb\n{{" there are two, so the
    // line is 3.
    for (size_t i = 0; i < failure.offset && i < text.size(); ++i) {
      if (text[i] == '\n') ++line;
    }
    return Failf("template: {}:{}: {}", name, line, failure.message);
  }
  return Template(std::move(tree));
}

const std::string& Template::name() const { return tree_->name; }

}  // namespace kestovan::texttemplate
