// Month and weekday names for the text dates that OpenKJ writes through Qt 5, which
// names both in the language of the desktop it ran on ("Sa. März 9 21:15:00 2024",
// "ds. de març 9 21:15:00 2024"). Qt's own names, for every language Qt has, come first:
// they are what such files hold, and they are not always ICU's ("mrt." against "mrt").
// ICU's names of every language it knows stand behind them, for files of other Qt
// versions. A name may be several words; it is kept with its white space as one space.
// A month word alone can be ambiguous across languages ("mar" is March in Italian and
// nothing in English), so a month is only accepted when one language has both it and the
// weekday word beside it.
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "history_files.hpp"
#include "host-app/history/history_import.hpp"

namespace tunevane::app::history {
namespace {

struct QtDateNames {
  const char* languages;
  const char* weekdays[7];
  const char* months[12];
  const char* standalone_months[12];  // all null when they are the months above
};

constexpr QtDateNames kQtDateNames[] = {
#include "qt_date_names.inc"
};

// Qt's languages are numbered apart from ICU's.
constexpr uint32_t kFirstQtLanguage = 1u << 20;

struct MonthOf {
  uint32_t language;
  int month;
};

struct NameTables {
  std::unordered_map<std::string, std::vector<MonthOf>> months;
  std::unordered_map<std::string, std::vector<uint32_t>> weekdays;  // sorted, unique once built
};

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

void add_month(NameTables& t, uint32_t language, std::string_view name, int month) {
  const std::string key = join_words(name);
  if (key.empty()) return;
  auto& entries = t.months[key];
  if (entries.empty() || entries.back().language != language) entries.push_back({language, month});
}

void add_weekday(NameTables& t, uint32_t language, std::string_view name) {
  const std::string key = join_words(name);
  if (key.empty()) return;
  auto& languages = t.weekdays[key];
  if (languages.empty() || languages.back() != language) languages.push_back(language);
}

void add_months(NameTables& t, uint32_t language, const icu::UnicodeString* names, int32_t count) {
  for (int32_t i = 0; i < count && i < 12; ++i) add_month(t, language, utf8(names[i]), i + 1);
}

void add_weekdays(NameTables& t, uint32_t language, const icu::UnicodeString* names, int32_t count) {
  for (int32_t i = 1; i < count; ++i) add_weekday(t, language, utf8(names[i]));  // ICU's index 0 is unused
}

void add_qt_language(NameTables& t, uint32_t language, const QtDateNames& names) {
  for (const char* weekday : names.weekdays) add_weekday(t, language, weekday);
  for (int i = 0; i < 12; ++i) {
    add_month(t, language, names.months[i], i + 1);
    if (names.standalone_months[i] != nullptr) add_month(t, language, names.standalone_months[i], i + 1);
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
    for (size_t i = 0; i < std::size(kQtDateNames); ++i)
      add_qt_language(t, kFirstQtLanguage + static_cast<uint32_t>(i), kQtDateNames[i]);
    const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
    // Regional variants name months as their language does; leaving them out keeps the
    // first lookup short.
    for (int32_t i = 0; i < count; ++i)
      if (locales[i].getCountry()[0] == '\0') add_language(t, static_cast<uint32_t>(i), locales[i]);
    for (auto& [name, languages] : t.weekdays) {
      std::sort(languages.begin(), languages.end());
      languages.erase(std::unique(languages.begin(), languages.end()), languages.end());
    }
    return t;
  }();
  return tables;
}

}  // namespace

std::optional<int> localized_month(std::string_view month_word, std::string_view weekday_word) {
  const NameTables& t = name_tables();
  auto month = t.months.find(join_words(month_word));
  auto weekday = t.weekdays.find(join_words(weekday_word));
  if (month == t.months.end() || weekday == t.weekdays.end()) return std::nullopt;
  for (const MonthOf& m : month->second) {
    if (std::binary_search(weekday->second.begin(), weekday->second.end(), m.language)) return m.month;
  }
  return std::nullopt;
}

}  // namespace tunevane::app::history
