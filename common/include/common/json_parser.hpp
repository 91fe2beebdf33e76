// The one strict JSON grammar of the program, shared by the reader that builds
// nlohmann values, the reader that builds position-keeping trees and the readers that
// fill typed records straight from its events (the singer protocol). It walks the text
// without recursion (an explicit stack of open containers), so a hostile text of a
// million brackets costs memory in proportion and never the call stack, and it hands
// each value to a builder together with its line and column.
//
// A builder provides, each returning false to stop (its error() then is the result):
//   null(span) boolean(bool, span) unsigned_integer(uint64_t, span)
//   negative_integer(int64_t, span) floating(double, std::string_view written, span)
//   string(std::string&&, span) begin_object(pos) key(std::string&&, pos)
//   end_object(end) begin_array(pos) end_array(end)   and   std::string take_error()
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_tree.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tunevane::detail {

struct JsonSpan {
  JsonTextPos begin;
  JsonTextPos end;
};

void append_utf8(std::string& out, uint32_t cp);

// "duplicate key \"name\" at line 1 column 14": how every strict reader refuses a key
// given twice in one object.
std::string json_duplicate_key_text(std::string_view key, JsonTextPos at);

template <typename Builder>
class JsonParser {
 public:
  JsonParser(std::string_view text, size_t max_depth, Builder& builder)
      : s_(text), max_depth_(max_depth), b_(builder) {}

  Status parse() {
    // Text on the wire and in our files never carries a byte-order mark; a silent skip
    // would hide a file written by some other tool.
    if (s_.starts_with("\xEF\xBB\xBF")) return Error{"byte-order mark" + json_at_text({})};
    if (size_t bad = first_invalid_utf8(s_); bad != std::string_view::npos) {
      advance_lines_to(bad);
      return fail_at(bad, "invalid UTF-8");
    }
    skip_ws();
    if (!parse_values()) return error();
    skip_ws();
    if (i_ != s_.size()) return fail_at(i_, "trailing characters");
    return {};
  }

 private:
  enum class Open : char { kArray, kObject };

  JsonTextPos pos(size_t at) const { return JsonTextPos{line_, static_cast<uint32_t>(at - line_start_ + 1)}; }

  Error fail_at(size_t at, std::string_view what) { return Error{fmt::format("{}{}", what, json_at_text(pos(at)))}; }

  bool fail(size_t at, std::string_view what) {
    error_ = fmt::format("{}{}", what, json_at_text(pos(at)));
    return false;
  }

  bool builder_refused() {
    error_ = b_.take_error();
    return false;
  }

  Error error() { return Error{std::move(error_)}; }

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
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // One value, containers included, read as a loop over "a value is expected" and
  // "a value has just ended".
  bool parse_values() {
    while (true) {
      if (!start_value()) return false;
      if (!pending_value_) {
        if (!after_values()) return false;
        if (stack_.empty()) return true;
      }
    }
  }

  // Reads a scalar or opens a container. pending_value_ says whether the container
  // that was opened expects a value next (it was not closed at once).
  bool start_value() {
    pending_value_ = false;
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
    char c = s_[i_];
    if (c == '{' || c == '[') return open_container(c == '{' ? Open::kObject : Open::kArray);
    return parse_scalar();
  }

  bool open_container(Open kind) {
    if (stack_.size() + 1 > max_depth_)
      return fail(i_, fmt::format("nesting too deep: more than {} levels", max_depth_));
    JsonTextPos begin = pos(i_);
    if (!(kind == Open::kObject ? b_.begin_object(begin) : b_.begin_array(begin))) return builder_refused();
    stack_.push_back(kind);
    ++i_;
    skip_ws();
    if (at(kind == Open::kObject ? '}' : ']')) return true;  // closed by after_values
    pending_value_ = true;
    return kind == Open::kArray || read_key();
  }

  // After a complete value: closes containers and reads separators until the next value
  // is expected or the top-level value is complete.
  bool after_values() {
    while (!stack_.empty()) {
      skip_ws();
      Open top = stack_.back();
      const bool object = top == Open::kObject;
      if (i_ >= s_.size()) return fail(i_, object ? "EOF while parsing an object" : "EOF while parsing a list");
      char c = s_[i_];
      if (c == (object ? '}' : ']')) {
        ++i_;
        stack_.pop_back();
        if (!(object ? b_.end_object(pos(i_)) : b_.end_array(pos(i_)))) return builder_refused();
        continue;
      }
      if (c != ',') return fail(i_, object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++i_;
      skip_ws();
      if (at(object ? '}' : ']')) return fail(i_, "trailing comma");
      return !object || read_key();
    }
    return true;
  }

  bool read_key() {
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing an object");
    if (s_[i_] != '"') return fail(i_, "key must be a string");
    JsonTextPos key_pos = pos(i_);
    std::string key;
    if (!parse_string(key)) return false;
    if (!b_.key(std::move(key), key_pos)) return builder_refused();
    skip_ws();
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing an object");
    if (s_[i_] != ':') return fail(i_, "expected `:`");
    ++i_;
    skip_ws();
    return true;
  }

  bool parse_scalar() {
    const size_t start = i_;
    bool ok;
    switch (s_[i_]) {
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        ok = b_.string(std::move(text), span(start));
        break;
      }
      case 't':
        if (!parse_literal("true")) return false;
        ok = b_.boolean(true, span(start));
        break;
      case 'f':
        if (!parse_literal("false")) return false;
        ok = b_.boolean(false, span(start));
        break;
      case 'n':
        if (!parse_literal("null")) return false;
        ok = b_.null(span(start));
        break;
      default: return parse_number();
    }
    return ok || builder_refused();
  }

  // Strings hold no raw line feed, so a scalar never crosses a line.
  JsonSpan span(size_t start) const { return JsonSpan{pos(start), pos(i_)}; }

  bool parse_literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return fail(i_ + k, "EOF while parsing a value");
      if (s_[i_ + k] != word[k]) return fail(i_ + k, "expected ident");
    }
    i_ += word.size();
    return true;
  }

  bool hex4(size_t from, uint32_t& out) {
    if (from + 4 > s_.size()) return fail(s_.size(), "EOF while parsing a string");
    uint32_t v = 0;
    for (size_t k = from; k < from + 4; ++k) {
      char c = s_[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return fail(k, "invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    out = v;
    return true;
  }

  bool unicode_escape(std::string& out) {
    uint32_t cp;
    if (!hex4(i_, cp)) return false;
    i_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i_ - 6, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
        return fail(i_ - 6, "lone leading surrogate in hex escape");
      if (!hex4(i_ + 2, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(i_, "lone leading surrogate in hex escape");
      i_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // At the opening quote; leaves i_ past the closing one.
  bool parse_string(std::string& out) {
    ++i_;
    size_t run = i_;  // start of the bytes not yet copied
    while (true) {
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a string");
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
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default: return fail(i_ - 1, "invalid escape");
      }
      run = i_;
    }
  }

  bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  struct NumberShape {
    bool negative = false;
    size_t int_start = 0, int_end = 0;
    bool is_float = false;
    int64_t exponent = 0;
  };

  // Scans the number at i_ by the JSON grammar; leaves i_ past it.
  bool scan_number(NumberShape& n) {
    size_t k = i_;
    if (k < s_.size() && s_[k] == '-') {
      n.negative = true;
      ++k;
    }
    if (!digit_at(k)) return fail(k, k >= s_.size() ? "EOF while parsing a value" : "expected value");
    n.int_start = k;
    if (s_[k] == '0') {
      ++k;
    } else {
      while (digit_at(k)) ++k;
    }
    n.int_end = k;
    if (k < s_.size() && s_[k] == '.') {
      ++k;
      if (!digit_at(k)) return fail(k, "invalid number");
      while (digit_at(k)) ++k;
      n.is_float = true;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      bool exp_negative = false;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) exp_negative = s_[k++] == '-';
      if (!digit_at(k)) return fail(k, "invalid number");
      while (digit_at(k)) {
        if (n.exponent < 100000) n.exponent = n.exponent * 10 + (s_[k] - '0');
        ++k;
      }
      if (exp_negative) n.exponent = -n.exponent;
      n.is_float = true;
    }
    i_ = k;
    return true;
  }

  bool parse_number() {
    const size_t start = i_;
    NumberShape n;
    if (!scan_number(n)) return false;
    std::string_view number = s_.substr(start, i_ - start);
    if (!n.is_float) {
      uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(s_.data() + n.int_start, s_.data() + n.int_end, magnitude);
      (void)p;
      if (ec == std::errc()) {
        if (!n.negative || magnitude == 0) return b_.unsigned_integer(magnitude, span(start)) || builder_refused();
        if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
          return b_.negative_integer(static_cast<int64_t>(0 - magnitude), span(start)) || builder_refused();
      }
      // Integers past 64 bits are read as floats, as the writer of such a text meant them.
    }
    double v = 0.0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    (void)p;
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large is refused. The decimal exponent of the
      // leading digit tells the two apart.
      int64_t lead = static_cast<int64_t>(n.int_end - n.int_start) - 1 + n.exponent;
      if (s_[n.int_start] == '0') lead = n.exponent - 1;
      if (lead > 0) return fail(start, "number out of range");
      v = n.negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(v)) {
      return fail(start, "number out of range");
    }
    return b_.floating(v, number, span(start)) || builder_refused();
  }

  std::string_view s_;
  size_t max_depth_;
  Builder& b_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  std::vector<Open> stack_;
  bool pending_value_ = false;
  std::string error_;
};

}  // namespace tunevane::detail
