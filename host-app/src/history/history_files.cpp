/*
 * Reads a file whole and takes names and text apart for the history import. The pieces from
 * split_white_space are views into the caller's text, which must outlive them; join_words copies
 * them into a new string, as the month lookup needs for its keys.
 */
#include "history_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unicode/utf8.h>

#include "common/text.hpp"

namespace tunevane::app::history {

Result<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error(std::strerror(errno));
  return bytes;
}

FileNameParts split_file_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".csv" is all stem, while "a.b.csv" splits into "a.b"
  // and "csv".
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  const std::string_view extension = name.substr(dot + 1);
  return {std::string(name.substr(0, dot)),
          is_valid_utf8(extension) ? std::optional<std::string>(extension) : std::nullopt};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  int32_t i = 0;
  int32_t start = -1;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t at = i;
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, cp);
    // U8_NEXT gives a negative value for malformed bytes; they count as part of a word.
    const bool space = cp >= 0 && is_white_space(static_cast<char32_t>(cp));
    if (space && start >= 0) {
      words.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  // The loop closes a word at white space, so one that reaches the end is added here.
  if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start)));
  return words;
}

std::string join_words(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace tunevane::app::history
