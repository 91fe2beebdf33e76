/*
 * Builds JSON text by appending to one string. A value passes through before_value, which settles
 * the separator, then its own text, then after_value. Two flags carry the state between calls: one
 * says that a key was just written, the other that the next item needs a comma. Strings are
 * escaped and their ill-formed UTF-8 replaced, and finite floating-point numbers get the shortest
 * digits that read back to the same value. Trees from nlohmann are walked through the same calls.
 * Callers pair each begin with its end and write a key before each value inside an object.
 */
#include "common/json_writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace tunevane {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `p`, or the length of its maximal
// ill-formed prefix as a negative number (at least -1).
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char lead = p[0];
  int length;
  // These bounds hold for the second byte alone; after it they widen to the plain continuation
  // range. The special leads below narrow them.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte under A0 would spell a code point below U+0800, which fits in two
    // bytes.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // surrogates are not characters
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 90 begins at U+10000 and F4 8F ends at U+10FFFF, the last code point.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (p + i >= end) return -i;
    unsigned char c = p[i];
    // The offending byte is not counted, so the caller looks at it again as a possible start: E2
    // 82 41 gives -2 and the letter A survives.
    if (c < lo || c > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return length;
}

// Lays out the shortest digits that std::to_chars found, given in scientific form
// ("-4.07128e+01"), by the writer's plain-or-exponent rule.
void append_shortest(std::string& out, std::string_view sci) {
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  // Scientific form has an exponent even for zero, so the search finds one.
  size_t e_at = sci.find('e', pos);
  // The shortest form of a double needs at most 17 digits.
  char digits[32];
  size_t count = 0;
  for (size_t i = pos; i < e_at; ++i)
    if (sci[i] != '.') digits[count++] = sci[i];
  int exponent = 0;
  // std::from_chars refuses a leading plus, so that sign is skipped; a minus is left for it to
  // read.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  // Plain notation covers magnitudes from 1e-5 up to, but not including, 1e16.
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      size_t whole = static_cast<size_t>(exponent) + 1;
      // Zeros fill in where the digits run out. -4.07128e+01 has digits 407128 and two whole
      // places, giving -40.7128; 1e+03 gives 1000.0, whose ".0" keeps it recognisable as a
      // floating-point number.
      for (size_t i = 0; i < whole; ++i) out += i < count ? digits[i] : '0';
      out += '.';
      if (count > whole)
        out.append(digits + whole, count - whole);
      else
        out += '0';
    } else {
      out += "0.";
      // 1.5e-03 takes two zeros after the point and becomes 0.0015.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, count);
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, count - 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  char buf[8];
  // The exponent is written again without padding, so 2.5e-07 comes out as 2.5e-7.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::abs(exponent));
  (void)ec;
  out.append(buf, end);
}

// Kept generic so that a float gets the shortest digits for a float: 0.1f prints as 0.1, while
// widening it to double first would print 0.10000000149011612.
template <typename Float>
void append_float(std::string& out, Float v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  assert(ec == std::errc());
  append_shortest(out, std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of bytes copied unchanged
  // Copies the bytes from run up to p, so it must be called while p still stands on the first byte
  // that is not to be copied.
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    p = plain_ascii_end(p, end);
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      int n = utf8_sequence(p, end);
      if (n > 0) {
        // A well-formed sequence stays in the current run and is copied by a later flush.
        p += n;
        continue;
      }
      flush();
      out += kReplacement;
      // Skips the whole ill-formed prefix, so one replacement character stands for all of it.
      p += -n;
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++p;
    run = p;
  }
  flush();
  out += '"';
}

void append_json_double(std::string& out, double v) { append_float(out, v); }
void append_json_float(std::string& out, float v) { append_float(out, v); }

std::string format_json_double(double v) {
  std::string s;
  append_json_double(s, v);
  return s;
}

std::string format_json_float(float v) {
  std::string s;
  append_json_float(s, v);
  return s;
}

// After a key the colon already separates, so the key flag is used up and no comma is written.
void JsonWriter::before_value() {
  if (after_key_)
    after_key_ = false;
  else if (need_comma_)
    out_ += ',';
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // The first child must not be preceded by a comma.
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // A key still waiting for its value would leave the object malformed.
  assert(!after_key_);
  out_ += '}';
  // A closed container is itself a finished value of the one around it.
  after_value();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  assert(!after_key_);
  out_ += ']';
  after_value();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!after_key_);
  // In an object the comma goes before the key; before_value then skips its own because after_key_
  // is set.
  if (need_comma_) out_ += ',';
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string_value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  after_value();
  return *this;
}

namespace {

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];  // 20 digits and a sign at most
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

JsonWriter& JsonWriter::int_value(int64_t v) {
  before_value();
  append_integer(out_, v);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::uint_value(uint64_t v) {
  before_value();
  append_integer(out_, v);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::double_value(double v) {
  before_value();
  append_json_double(out_, v);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::float_value(float v) {
  before_value();
  append_json_float(out_, v);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::bool_value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  after_value();
  return *this;
}

JsonWriter& JsonWriter::null_value() {
  before_value();
  out_ += "null";
  after_value();
  return *this;
}

// The text goes in as it stands, so the caller must pass exactly one complete JSON value.
JsonWriter& JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_ += json;
  after_value();
  return *this;
}

// Walks the value with a stack of its own: a value built in memory may nest deeper than
// any text the strict reader lets through, and the call stack must not pay for it.
template <typename Json>
void JsonWriter::write_dom(const Json& root) {
  using Type = nlohmann::json::value_t;
  // A container being written and its next child still to come. Both point into the caller's tree,
  // which must stay unchanged during the walk.
  struct Open {
    const Json* container;
    typename Json::const_iterator next;
  };
  std::vector<Open> open;
  const Json* value = &root;
  while (true) {
    switch (value->type()) {
      case Type::object:
        begin_object();
        open.push_back({value, value->cbegin()});
        break;
      case Type::array:
        begin_array();
        open.push_back({value, value->cbegin()});
        break;
      case Type::string: string_value(value->template get_ref<const std::string&>()); break;
      case Type::boolean: bool_value(value->template get<bool>()); break;
      case Type::number_integer: int_value(value->template get<int64_t>()); break;
      case Type::number_unsigned: uint_value(value->template get<uint64_t>()); break;
      case Type::number_float: double_value(value->template get<double>()); break;
      case Type::null:
      case Type::discarded:
      case Type::binary:  // no reader produces binary; null keeps the text well-formed
        null_value();
        break;
    }
    // Finds the next value, closing finished containers on the way. In [[1],2], after 1 the inner
    // array is closed and popped, then 2 is taken from the outer one.
    value = nullptr;
    while (!value && !open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        if (top.container->is_object())
          end_object();
        else
          end_array();
        open.pop_back();
        continue;
      }
      if (top.container->is_object()) key(top.next.key());
      value = &*top.next;
      // Advance before descending: a later push_back may move the stack's entries and leave top
      // dangling, while value points into the tree and stays good.
      ++top.next;
    }
    // Nothing is open any more, so the root is complete.
    if (!value) return;
  }
}

JsonWriter& JsonWriter::json_value(const nlohmann::ordered_json& value) {
  write_dom(value);
  return *this;
}

JsonWriter& JsonWriter::json_value(const nlohmann::json& value) {
  write_dom(value);
  return *this;
}

std::string write_json(const nlohmann::ordered_json& value) {
  JsonWriter w;
  w.json_value(value);
  return w.take();
}

std::string write_json(const nlohmann::json& value) {
  JsonWriter w;
  w.json_value(value);
  return w.take();
}

}  // namespace tunevane
