/*
 * Turns JSON text into a tree of JsonNode values, each marked with the line and column where it
 * begins and ends, and words nodes and positions for error messages. The whole text is checked as
 * UTF-8 first; then one cursor moves forward through it, with parse_value choosing a parser by the
 * first byte and the array and object parsers calling it again for their contents. The first fault
 * is stored as text and `false` travels up through the calls to parse_document, which turns it
 * into an Error.
 */
#include "persistence/json_tree.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace tunevane::app::persistence {
namespace {

// Expects a code point up to 0x10FFFF that is not a surrogate; parse_string sees to both. For
// U+00E9 the second branch gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Good for one document only: the cursor and line counters are never reset, and the error text is
// moved out on failure.
class Parser {
 public:
  Parser(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  Result<JsonNode> parse_document() {
    // Done before anything else because parse_string copies bytes from 0x80 up without looking at
    // them.
    if (size_t bad = tunevane::first_invalid_utf8(s_); bad != std::string_view::npos) {
      advance_lines_to(bad);
      return fail_at(bad, "invalid UTF-8");
    }
    JsonNode root;
    skip_ws();
    // Text that is empty or only whitespace fails here with "EOF while parsing a value".
    if (!parse_value(root, 0)) return Error{std::move(error_)};
    skip_ws();
    if (i_ != s_.size()) return fail_at(i_, "trailing characters");
    return root;
  }

 private:
  TextPos pos(size_t at) const {
    // Columns start at 1 and count bytes, not characters, so a two-byte letter moves the column by
    // two. `at` must lie on the current line, since the subtraction is unsigned.
    return TextPos{line_, static_cast<uint32_t>(at - line_start_ + 1)};
  }

  Error fail_at(size_t at, std::string_view what) { return Error{fmt::format("{}{}", what, at_text(pos(at)))}; }

  bool fail(size_t at, std::string_view what) {
    error_ = fmt::format("{}{}", what, at_text(pos(at)));
    return false;
  }

  // Only for the UTF-8 fault, which is found before parsing walks the text.
  void advance_lines_to(size_t at) {
    for (size_t k = 0; k < at; ++k)
      if (s_[k] == '\n') {
        ++line_;
        line_start_ = k + 1;
      }
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // The only place where parsing counts lines. That is enough because a raw newline inside a
      // string is refused as a control character.
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // Expects whitespace to be skipped already. `begin` is the first byte of the value and `end` the
  // position just past its last; `end` is set only on success.
  bool parse_value(JsonNode& out, size_t depth) {
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
    out.begin = pos(i_);
    bool ok;
    switch (s_[i_]) {
      // Only containers add to the depth. With a limit of 2, `[[1]]` is read and `[[[1]]]` is
      // refused at its third bracket.
      case '{': ok = parse_object(out, depth + 1); break;
      case '[': ok = parse_array(out, depth + 1); break;
      case '"':
        out.kind = JsonNode::Kind::String;
        ok = parse_string(out.text);
        break;
      case 't': ok = parse_literal("true", out, JsonNode::Kind::Bool, true); break;
      case 'f': ok = parse_literal("false", out, JsonNode::Kind::Bool, false); break;
      case 'n': ok = parse_literal("null", out, JsonNode::Kind::Null, false); break;
      default: ok = parse_number(out); break;
    }
    if (ok) out.end = pos(i_);
    return ok;
  }

  // Compares byte by byte so that the fault points at the first wrong one. What follows the word
  // is left to the caller: `truex` reads as true and then fails on the `x`.
  bool parse_literal(std::string_view word, JsonNode& out, JsonNode::Kind kind, bool value) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return fail(i_ + k, "EOF while parsing a value");
      if (s_[i_ + k] != word[k]) return fail(i_ + k, "expected ident");
    }
    i_ += word.size();
    out.kind = kind;
    out.boolean = value;
    return true;
  }

  bool open_container(size_t depth) {
    // Checked before the bracket is consumed, so the position is the bracket's own. The limit also
    // bounds how deep the parser's calls can nest.
    if (depth > max_depth_) return fail(i_, fmt::format("nesting too deep: more than {} levels", max_depth_));
    ++i_;
    skip_ws();
    return true;
  }

  bool parse_array(JsonNode& out, size_t depth) {
    out.kind = JsonNode::Kind::Array;
    if (!open_container(depth)) return false;
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      out.items.emplace_back();
      // The item is parsed in place. The reference from back() stays valid because nested values
      // go into the item's own vectors, not into this one.
      if (!parse_value(out.items.back(), depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail(i_, "expected `,` or `]`");
      ++i_;
      skip_ws();
      // Caught here to name the real fault; parse_value would only report "expected value" at the
      // bracket.
      if (i_ < s_.size() && s_[i_] == ']') return fail(i_, "trailing comma");
    }
  }

  bool parse_object(JsonNode& out, size_t depth) {
    out.kind = JsonNode::Kind::Object;
    if (!open_container(depth)) return false;
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing an object");
      if (s_[i_] != '"') return fail(i_, "key must be a string");
      // Members are kept in file order, with repeated keys included; the parser neither merges nor
      // refuses them, so that choice belongs to the reader.
      JsonNode::Member& m = out.members.emplace_back();
      m.key_pos = pos(i_);
      if (!parse_string(m.key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing an object");
      if (s_[i_] != ':') return fail(i_, "expected `:`");
      ++i_;
      skip_ws();
      if (!parse_value(m.value, depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail(i_, "expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return fail(i_, "trailing comma");
    }
  }

  // Reads four hex digits from `at` without moving i_, so the caller can look ahead at a second
  // escape and still report positions relative to the first.
  bool hex4(size_t at, uint32_t& out) {
    if (at + 4 > s_.size()) return fail(s_.size(), "EOF while parsing a string");
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail(k, "invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    out = v;
    return true;
  }

  // At the opening quote; leaves i_ past the closing one.
  bool parse_string(std::string& out) {
    // Text is appended without clearing `out`, so the caller must pass an empty string.
    ++i_;
    size_t run = i_;  // start of the bytes not yet copied
    while (true) {
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a string");
      // Unsigned, because where char is signed the bytes of a non-ASCII letter would be negative
      // and be refused as control characters below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c < 0x20) return fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ + 1 >= s_.size()) return fail(i_ + 1, "EOF while parsing a string");
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(i_, cp)) return false;
          i_ += 4;
          // i_ now stands past the four digits, so i_ - 6 is the backslash that opened the escape.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i_ - 6, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fail(i_ - 6, "lone leading surrogate in hex escape");
            if (!hex4(i_ + 2, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(i_, "lone leading surrogate in hex escape");
            i_ += 6;
            // Joins the two halves of a pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // U+1F600. The range checks above keep the result at or below 0x10FFFF.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail(i_ - 1, "invalid escape");
      }
      // The next stretch of plain bytes starts after the escape; without this the escape's own
      // characters would be copied too.
      run = i_;
    }
  }

  bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  // The grammar is checked by hand because std::from_chars is looser than JSON: it would take
  // `01`, `inf` and `nan`. Any byte that cannot start a value also ends up here and fails as
  // "expected value".
  bool parse_number(JsonNode& out) {
    const size_t start = i_;
    size_t k = i_;
    bool negative = false;
    if (k < s_.size() && s_[k] == '-') {
      negative = true;
      ++k;
    }
    if (!digit_at(k)) return fail(k, k >= s_.size() ? "EOF while parsing a value" : "expected value");
    const size_t int_start = k;
    // A leading zero stands alone, so in `012` the number ends after the 0 and the caller refuses
    // the `1`.
    if (s_[k] == '0') {
      ++k;
    } else {
      while (digit_at(k)) ++k;
    }
    const size_t int_end = k;
    bool is_float = false;
    if (k < s_.size() && s_[k] == '.') {
      ++k;
      if (!digit_at(k)) return fail(k, "invalid number");
      while (digit_at(k)) ++k;
      is_float = true;
    }
    int64_t exponent = 0;
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      bool exp_negative = false;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) exp_negative = s_[k++] == '-';
      if (!digit_at(k)) return fail(k, "invalid number");
      while (digit_at(k)) {
        // Stops growing once it reaches 100000, so a long run of digits cannot overflow. The value
        // serves only the range test further down; from_chars reads the exponent for itself.
        if (exponent < 100000) exponent = exponent * 10 + (s_[k] - '0');
        ++k;
      }
      if (exp_negative) exponent = -exponent;
      is_float = true;
    }
    i_ = k;
    std::string_view number = s_.substr(start, k - start);
    if (!is_float) {
      uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(s_.data() + int_start, s_.data() + int_end, magnitude);
      (void)p;
      if (ec == std::errc()) {
        // `-0` becomes unsigned 0, while `-0.0` remains a float and keeps its sign.
        if (!negative || magnitude == 0) {
          out.kind = JsonNode::Kind::Unsigned;
          out.unsigned_value = magnitude;
          return true;
        }
        // Admits 2^63, the size of the lowest int64_t. The subtraction below wraps as unsigned and
        // the cast brings it back: for 5 it gives 2^64 - 5, which becomes -5.
        if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          out.kind = JsonNode::Kind::Negative;
          out.negative_value = static_cast<int64_t>(0 - magnitude);
          return true;
        }
      }
      // Integers past 64 bits are read as floats, as the writer of such a file meant them.
    }
    double v = 0.0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    (void)p;
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large is refused. The decimal exponent of the
      // leading digit tells the two apart.
      int64_t lead = static_cast<int64_t>(int_end - int_start) - 1 + exponent;
      if (s_[int_start] == '0') lead = exponent - 1;
      if (lead > 0) return fail(start, "number out of range");
      // from_chars leaves its target unchanged on a range error, so the zero is set here with the
      // sign of the text.
      v = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(v)) {
      return fail(start, "number out of range");
    }
    out.kind = JsonNode::Kind::Float;
    out.float_value = v;
    // Keeps the spelling from the file, so describe_node can show the number as it was written.
    out.text.assign(number);
    return true;
  }

  // Only a view, so the text must outlive the parser. The finished tree does not need it, as keys
  // and strings are copied into the nodes.
  std::string_view s_;
  size_t max_depth_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  // Offset of the first byte of the current line; it must change together with line_ or the
  // columns come out wrong.
  size_t line_start_ = 0;
  std::string error_;
};

}  // namespace

std::string at_text(TextPos pos) { return fmt::format(" at line {} column {}", pos.line, pos.column); }

Result<JsonNode> parse_json_tree(std::string_view text, size_t max_depth) {
  return Parser(text, max_depth).parse_document();
}

std::string describe_node(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return "null";
    case JsonNode::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case JsonNode::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case JsonNode::Kind::Negative: return fmt::format("integer `{}`", node.negative_value);
    case JsonNode::Kind::Float: return fmt::format("floating point `{}`", node.text);
    case JsonNode::Kind::String: {
      // Long texts are cut so that one refusal stays one readable line.
      constexpr size_t kShown = 60;
      if (node.text.size() <= kShown) return fmt::format("string \"{}\"", node.text);
      // Steps back over UTF-8 continuation bytes so that no letter is split: if a two-byte letter
      // fills bytes 59 and 60, the cut moves to 59. Index 60 exists because the text is longer
      // than kShown here.
      size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(node.text[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("string \"{}…\"", node.text.substr(0, cut));
    }
    case JsonNode::Kind::Array: return "sequence";
    case JsonNode::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace tunevane::app::persistence
