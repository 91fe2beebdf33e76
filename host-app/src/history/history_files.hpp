// File helpers of the history import: whole-file reads and the parts of a file name.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tunevane::app::history {

// The whole file; the error is the system's text alone.
Result<std::string> read_whole_file(const std::string& path);

struct FileNameParts {
  std::string stem;                      // the name before its last ".", as its bytes stand
  std::optional<std::string> extension;  // after the last "."; none for ".name" alone
};

// A name's stem and extension. An extension that is not valid UTF-8 counts as none.
FileNameParts split_file_name(std::string_view name);

// The non-empty pieces of `text` between runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

// Those pieces joined by one space each: "de\u00A0març " reads "de març".
std::string join_words(std::string_view text);

// A whole decimal number: an optional "+" (or "-" when allowed), then digits and nothing
// else, within the range of Int.
template <typename Int>
std::optional<Int> read_decimal(std::string_view word, bool allow_minus) {
  const bool plus = !word.empty() && word.front() == '+';
  if (plus) word.remove_prefix(1);
  if (word.empty() || word.front() == '+' || (word.front() == '-' && (plus || !allow_minus))) return std::nullopt;
  Int value{};
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace tunevane::app::history
