/*
 * Checks how text becomes a CSV cell and how the guard is taken off again. A leading apostrophe
 * marks text that a spreadsheet could take for a formula, and CSV quoting is applied around the
 * result.
 */
#include "common/csv.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tunevane {
namespace {

// The guard depends on the start of the text, so "a=b" stays as it is. Text that already looks
// guarded gains another apostrophe, which keeps it distinct from guarded text.
TEST(CsvField, QuotesWhatSplitsACellAndGuardsWhatASpreadsheetWouldRun) {
  struct Case {
    std::string text;
    std::string cell;
  } cases[] = {
      {"", ""},
      {"plain; \ttext ", "plain; \ttext "},
      {"Earth, Wind & Fire", "\"Earth, Wind & Fire\""},
      {"Say \"Hi\"", "\"Say \"\"Hi\"\"\""},
      {"Two\nLines", "\"Two\nLines\""},
      {"Line\rBreak", "\"Line\rBreak\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-M-", "'-M-"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTabbed", "'\tTabbed"},
      {"\rReturn", "\"'\rReturn\""},
      {"'=already guarded", "''=already guarded"},
      {"'Til Tuesday", "'Til Tuesday"},
      {"a=b", "a=b"},
      {" =spaced", " =spaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(csv_field(c.text), c.cell);
  }
}

TEST(CsvField, AGuardedCellReadsBackAsItsText) {
  // None of these texts contains a double quote, so removing the outer pair is enough to undo the
  // quoting.
  for (std::string text : {"=1+1", "+1", "-2", "@x", "\tt", "\rr", "'=x", "''-y", "'Til", "'", "plain", ""}) {
    std::string cell = csv_field(text);
    // The reading side sees the cell without its CSV quotes.
    if (cell.size() >= 2 && cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
    EXPECT_EQ(csv_unguarded(cell), text) << text;
  }
  EXPECT_EQ(csv_unguarded("'Til Tuesday"), "'Til Tuesday");
  // The apostrophe goes only when a formula character follows it, which is why the name above
  // keeps its own.
  EXPECT_EQ(csv_unguarded("'=from elsewhere"), "=from elsewhere");
}

}  // namespace
}  // namespace tunevane
