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
// A builder that only looks at keys may take key_view(std::string_view, pos) in place of
// key(): the view lasts until the next event.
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

// The byte a two-character escape (a backslash and `e`) stands for, or -1 for \u,
// which takes four hex digits more, and for anything that is no escape.
constexpr int json_short_escape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

struct JsonNumberShape {
  bool negative = false;
  size_t int_start = 0, int_end = 0;  // the digits before any fraction
  bool is_float = false;              // a fraction or an exponent
  int64_t exponent = 0;               // capped, for telling too small from too large
};

// Scans the number at `k` of `s` by the JSON grammar and leaves `k` past it; on a fault
// leaves `k` at it, with `why` the fault's name.
inline bool scan_json_number(std::string_view s, size_t& k, JsonNumberShape& n, const char*& why) {
  auto digit_at = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  if (k < s.size() && s[k] == '-') {
    n.negative = true;
    ++k;
  }
  if (!digit_at(k)) {
    why = k >= s.size() ? "EOF while parsing a value" : "expected value";
    return false;
  }
  n.int_start = k;
  if (s[k] == '0') {
    ++k;
  } else {
    while (digit_at(k)) ++k;
  }
  n.int_end = k;
  if (k < s.size() && s[k] == '.') {
    ++k;
    if (!digit_at(k)) {
      why = "invalid number";
      return false;
    }
    while (digit_at(k)) ++k;
    n.is_float = true;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    bool exp_negative = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) exp_negative = s[k++] == '-';
    if (!digit_at(k)) {
      why = "invalid number";
      return false;
    }
    while (digit_at(k)) {
      if (n.exponent < 100000) n.exponent = n.exponent * 10 + (s[k] - '0');
      ++k;
    }
    if (exp_negative) n.exponent = -n.exponent;
    n.is_float = true;
  }
  return true;
}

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
    if constexpr (requires(std::string_view k) { b_.key_view(k, key_pos); }) {
      // Matched against known names and dropped: no string of its own is needed.
      key_scratch_.clear();
      std::string_view key;
      if (!parse_string_view(key_scratch_, key)) return false;
      if (!b_.key_view(key, key_pos)) return builder_refused();
    } else {
      std::string key;
      if (!parse_string(key)) return false;
      if (!b_.key(std::move(key), key_pos)) return builder_refused();
    }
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
    uint32_t cp = 0;
    if (!hex4(i_, cp)) return false;
    i_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i_ - 6, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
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

  // Past the bytes from i_ that a string holds as they stand, eight at a step.
  void skip_plain_run() {
    const auto* base = reinterpret_cast<const unsigned char*>(s_.data());
    i_ = static_cast<size_t>(plain_ascii_end(base + i_, base + s_.size()) - base);
  }

  // At the opening quote; leaves i_ past the closing one. A string without escapes is
  // handed back as the view of its bytes in the text, and `out` is left alone; one with
  // escapes is spelled into `out`, and the view is of `out`.
  bool parse_string_view(std::string& out, std::string_view& text) {
    const size_t first = i_ + 1;
    if (!parse_string_from(first, out, false)) return false;
    text = escaped_ ? std::string_view(out) : s_.substr(first, i_ - 1 - first);
    return true;
  }

  // At the opening quote; leaves i_ past the closing one.
  bool parse_string(std::string& out) { return parse_string_from(i_ + 1, out, true); }

  // `copy_plain` false: a string without escapes is not copied into `out`.
  bool parse_string_from(size_t from, std::string& out, bool copy_plain) {
    i_ = from;
    escaped_ = false;
    size_t run = i_;  // start of the bytes not yet copied
    while (true) {
      skip_plain_run();
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (copy_plain || escaped_) out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c < 0x20) return fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        ++i_;  // a byte of a UTF-8 sequence, checked before the walk
        continue;
      }
      out.append(s_.data() + run, i_ - run);
      escaped_ = true;
      if (i_ + 1 >= s_.size()) return fail(i_ + 1, "EOF while parsing a string");
      char e = s_[i_ + 1];
      i_ += 2;
      if (int byte = json_short_escape(e); byte >= 0) {
        out.push_back(static_cast<char>(byte));
      } else if (e == 'u') {
        if (!unicode_escape(out)) return false;
      } else {
        return fail(i_ - 1, "invalid escape");
      }
      run = i_;
    }
  }

  bool parse_number() {
    const size_t start = i_;
    JsonNumberShape n;
    const char* why = nullptr;
    size_t k = i_;
    if (!scan_json_number(s_, k, n, why)) return fail(k, why);
    i_ = k;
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
  bool escaped_ = false;      // the string just read held an escape
  std::string key_scratch_;   // an escaped key, spelled out
  std::string error_;
};

}  // namespace tunevane::detail
