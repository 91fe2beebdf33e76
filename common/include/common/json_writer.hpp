// JSON written byte for byte the same every time: compact (no whitespace), members in the
// order the caller writes them, one set of string escapes and one number layout. Used
// wherever peers or files depend on the exact text. Any thread; one writer per text.
//
// Strings: \" \\ \b \t \n \f \r, every other control character as \u00xx in lower-case
// hex; everything else, "/" and U+007F included, as raw UTF-8. Ill-formed UTF-8 (file
// names from old disks) is written as U+FFFD per maximal ill-formed subsequence, so the
// text is always valid UTF-8 that a strict reader accepts.
//
// Floats: the fewest significant digits that read back to the same value (64-bit or,
// for float_value, 32-bit). When the shortest form's decimal exponent e satisfies
// -5 <= e < 16 (that is 1e-5 <= |v| < 1e16) the value is written in plain decimal and a
// whole value keeps ".0" (52.0, 40.7128, 0.00001); otherwise in exponent form with a
// signed exponent and no padding (1e+16, 2.5e-7). Zero is written 0.0 and -0.0, which
// read back to the same value. Not-a-number and the infinities are written as null.
#pragma once

#include <nlohmann/json.hpp>

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

namespace tunevane {

class JsonWriter {
 public:
  // The text starts with `reserve` bytes of room; it grows as needed.
  explicit JsonWriter(size_t reserve = 128) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // The key of the next member of the object being written; the value follows.
  JsonWriter& key(std::string_view name);
  // The same for a key given as the writer spells it, quotes and colon included
  // ("\"name\":"): for the field names a program is built with, which need no escape and
  // are spelled once, not at every member.
  JsonWriter& quoted_key(std::string_view spelled) {
    assert(!after_key_);
    if (need_comma_) out_ += ',';
    out_.append(spelled);
    after_key_ = true;
    return *this;
  }

  JsonWriter& string_value(std::string_view text);
  JsonWriter& int_value(int64_t v);
  JsonWriter& uint_value(uint64_t v);
  JsonWriter& double_value(double v);
  JsonWriter& float_value(float v);
  JsonWriter& bool_value(bool v);
  JsonWriter& null_value();

  // A whole JSON value held in memory, written by the same rules. Object members come
  // out in the value's own order: arrival order for ordered_json, ascending byte order
  // of the keys for nlohmann::json. Floats are written as 64-bit values.
  JsonWriter& json_value(const nlohmann::ordered_json& value);
  JsonWriter& json_value(const nlohmann::json& value);

  // Text that already is one well-formed JSON value, written as it stands.
  JsonWriter& raw_value(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void after_value() { need_comma_ = true; }
  template <typename Json>
  void write_dom(const Json& value);

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// The pieces of the writer, for callers that build text by hand.
void append_json_string(std::string& out, std::string_view text);
void append_json_double(std::string& out, double v);
void append_json_float(std::string& out, float v);

// One value alone, as JsonWriter writes it: format_json_double(52) is "52.0".
std::string format_json_double(double v);
std::string format_json_float(float v);

// The whole value as compact text by the rules above.
std::string write_json(const nlohmann::ordered_json& value);
std::string write_json(const nlohmann::json& value);

}  // namespace tunevane
