// Bytes of a foreign history file to text, lines and delimited fields.
#include <cstdint>

#include "common/csv.hpp"
#include "common/text.hpp"
#include "host-app/history/history_import.hpp"

namespace tunevane::app::history {
namespace {

// Expects a code point that is not a surrogate; decode_utf16 replaces those first. U+00E9 takes
// the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  const size_t units = bytes.size() / 2;  // a last odd byte is not a code unit
  auto unit_at = [&](size_t i) -> char32_t {
    // The cast to uint8_t matters where char is signed: a byte such as 0xE9 would otherwise turn
    // negative and set the upper bits of the unit.
    const auto lo = static_cast<uint8_t>(bytes[2 * i + (little_endian ? 0 : 1)]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + (little_endian ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(units * 2);
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = unit_at(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const char32_t next = unit_at(i + 1);
      if (next >= 0xDC00 && next < 0xE000) {
        // A surrogate pair carries ten bits in each half: D83C DFB5 gives 0x10000 + 0xF000 + 0x3B5
        // = U+1F3B5. The extra increment steps over the second half.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Half a pair becomes U+FFFD, and the unit after it is still decoded for itself.
    append_utf8(out, (u >= 0xD800 && u < 0xE000) ? U'\uFFFD' : u);
  }
  return out;
}

}  // namespace

std::string decode_history_text(std::string_view bytes) {
  // The byte order mark decides the encoding and is cut off before decoding. Text without one is
  // taken as UTF-8.
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return to_valid_utf8(bytes);
}

std::vector<std::string_view> split_history_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return is dropped only in front of a line feed; on a last line without one it
    // stays.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A final line feed adds no empty line, whereas blank lines in between are kept.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string_view> split_history_records(std::string_view text) {
  std::vector<std::string_view> records;
  size_t start = 0;
  bool in_quotes = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A doubled quote flips the state twice and so leaves it as it was. A line feed between quotes
    // stays inside its record.
    if (text[i] == '"') in_quotes = !in_quotes;
    if (text[i] != '\n' || in_quotes) continue;
    std::string_view record = text.substr(start, i - start);
    if (record.ends_with('\r')) record.remove_suffix(1);
    records.push_back(record);
    start = i + 1;
  }
  if (start >= text.size()) return records;
  if (!in_quotes) {
    records.push_back(text.substr(start));
    return records;
  }
  // A quote that never closes would swallow the rest of the file as one record, so that rest is
  // split into plain lines: a "b line followed by c still gives two records.
  for (std::string_view line : split_history_lines(text.substr(start))) records.push_back(line);
  return records;
}

std::vector<std::string> split_delimited_line(std::string_view line, char delimiter) {
  std::vector<std::string> fields;
  std::string current;
  bool in_quotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      // Inside quotes a doubled quote stands for one: "x ""y"", z",w gives the fields x "y", z and
      // w.
      if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        in_quotes = !in_quotes;
      }
    } else if (c == delimiter && !in_quotes) {
      // Trimming comes after unquoting, so blanks at the ends of a quoted field go too.
      fields.emplace_back(csv_unguarded(trim(current)));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last field has no delimiter behind it. An empty line therefore gives one empty field, and
  // "a," gives two.
  fields.emplace_back(csv_unguarded(trim(current)));
  return fields;
}

}  // namespace tunevane::app::history
