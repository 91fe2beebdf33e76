// Month and weekday names of every language ICU knows, for the text dates that OpenKJ
// writes through Qt 5, which names both in the language of the desktop it ran on
// ("Sa. März 9 21:15:00 2024"). A month word alone can be ambiguous across languages
// ("mar" is March in Italian and nothing in English), so a month is only accepted when
// one language has both it and the weekday word beside it.
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host-app/history/history_import.hpp"

namespace tunevane::app::history {
namespace {

struct MonthOf {
  uint32_t language;
  int month;
};

struct NameTables {
  std::unordered_map<std::string, std::vector<MonthOf>> months;
  std::unordered_map<std::string, std::vector<uint32_t>> weekdays;  // sorted, unique
};

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

void add_months(NameTables& t, uint32_t language, const icu::UnicodeString* names, int32_t count) {
  for (int32_t i = 0; i < count && i < 12; ++i) {
    if (names[i].isEmpty()) continue;
    auto& entries = t.months[utf8(names[i])];
    if (entries.empty() || entries.back().language != language) entries.push_back({language, i + 1});
  }
}

void add_weekdays(NameTables& t, uint32_t language, const icu::UnicodeString* names, int32_t count) {
  for (int32_t i = 1; i < count; ++i) {  // ICU's index 0 is unused
    if (names[i].isEmpty()) continue;
    auto& languages = t.weekdays[utf8(names[i])];
    if (languages.empty() || languages.back() != language) languages.push_back(language);
  }
}

void add_language(NameTables& t, uint32_t language, const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) return;
  using Symbols = icu::DateFormatSymbols;
  for (Symbols::DtContextType context : {Symbols::FORMAT, Symbols::STANDALONE}) {
    for (Symbols::DtWidthType width : {Symbols::ABBREVIATED, Symbols::WIDE}) {
      int32_t count = 0;
      const icu::UnicodeString* months = symbols.getMonths(count, context, width);
      add_months(t, language, months, count);
      const icu::UnicodeString* days = symbols.getWeekdays(count, context, width);
      add_weekdays(t, language, days, count);
    }
  }
}

const NameTables& name_tables() {
  static const NameTables tables = [] {
    NameTables t;
    int32_t count = 0;
    const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
    // Regional variants name months as their language does; leaving them out keeps the
    // first lookup short.
    for (int32_t i = 0; i < count; ++i)
      if (locales[i].getCountry()[0] == '\0') add_language(t, static_cast<uint32_t>(i), locales[i]);
    return t;
  }();
  return tables;
}

}  // namespace

std::optional<int> localized_month(std::string_view month_word, std::string_view weekday_word) {
  const NameTables& t = name_tables();
  auto month = t.months.find(std::string(month_word));
  auto weekday = t.weekdays.find(std::string(weekday_word));
  if (month == t.months.end() || weekday == t.weekdays.end()) return std::nullopt;
  for (const MonthOf& m : month->second) {
    if (std::binary_search(weekday->second.begin(), weekday->second.end(), m.language)) return m.month;
  }
  return std::nullopt;
}

}  // namespace tunevane::app::history
