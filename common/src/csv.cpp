#include "common/csv.hpp"

namespace tunevane {
namespace {

constexpr std::string_view kFormulaStarts = "=+-@\t\r";

// A text whose first character after its apostrophes starts a formula. The apostrophes
// count so that a text that already begins with one keeps it through a round trip.
bool needs_guard(std::string_view text) {
  const size_t first = text.find_first_not_of('\'');
  return first != std::string_view::npos && kFormulaStarts.find(text[first]) != std::string_view::npos;
}

}  // namespace

std::string csv_field(std::string_view text) {
  std::string cell;
  cell.reserve(text.size() + 3);
  if (needs_guard(text)) cell += '\'';
  cell += text;
  if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
  std::string quoted = "\"";
  quoted.reserve(cell.size() + 2);
  for (char c : cell) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

std::string_view csv_unguarded(std::string_view cell) {
  if (cell.size() >= 2 && cell.front() == '\'' && needs_guard(cell.substr(1))) cell.remove_prefix(1);
  return cell;
}

}  // namespace tunevane
