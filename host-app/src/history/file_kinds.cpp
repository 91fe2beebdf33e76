// What kind of history file the host picked, the advice for the kinds this program
// cannot read, and OpenKJ's Regular Singers JSON export with its last-play times.
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "history_files.hpp"
#include "host-app/history/history_import.hpp"

namespace tunevane::app::history {
namespace {

// The length is given because the signature includes its closing zero byte; built from the literal
// alone, the view would stop before it.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr size_t kTextSniffBytes = 256;

// The position plus one is the month number, so the order matters. The weekdays below are just
// searched for membership.
constexpr std::array<std::string_view, 12> kEnglishMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::array<std::string_view, 7> kEnglishWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Cuts off the folders first, so a dot in a folder name is not taken for an extension. Lower case
// lets ".MDB" and ".mdb" count as the same.
std::optional<std::string> extension_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::optional<std::string> extension = split_file_name(name).extension;
  if (extension) *extension = to_lower(*extension);
  return extension;
}

// The first code point of `text` that is not White_Space, or none.
std::optional<UChar32> first_non_space(std::string_view text) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, cp);
    // U8_NEXT moves i forward itself and gives a negative value for malformed bytes. That value
    // ends the search, and the caller finds it equal to neither bracket.
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) return cp;
  }
  return std::nullopt;
}

// Matches the exact three-letter form, so "Mar" gives 3 while "mar" and "March" give nothing.
std::optional<int> english_month(std::string_view month) {
  for (size_t i = 0; i < kEnglishMonths.size(); ++i)
    if (kEnglishMonths[i] == month) return static_cast<int>(i + 1);
  return std::nullopt;
}

// English months are read whatever the weekday word, but a language that has both the
// weekday and the month word comes first unless the weekday is English too: Teso's
// "Mar" is its fifth month.
std::optional<int> month_number(std::string_view month, std::string_view weekday, bool english) {
  const std::optional<int> in_english = english ? english_month(month) : std::nullopt;
  if (in_english && std::find(kEnglishWeekdays.begin(), kEnglishWeekdays.end(), weekday) != kEnglishWeekdays.end())
    return in_english;
  // Reached when the month is not English or the weekday is not. If no other language knows the
  // pair, the English reading from above still applies.
  if (std::optional<int> localized = localized_month(month, weekday)) return localized;
  return in_english;
}

// Joins the words from `from` up to but not including `to`, with single spaces, whatever white
// space stood between them.
std::string joined(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Qt's text form: weekday, month, day, time, year. Some languages name a weekday or a
// month in more than one word ("de març"), so every way of cutting the words before the
// day into a weekday and a month is tried.
std::string normalize_text_date(std::string_view text) {
  const std::vector<std::string_view> words = split_white_space(text);
  if (words.size() < 5) return {};
  // Counting from the end works however many words the weekday and month take, because day, time
  // and year are one word each. In "Sat Mar 9 21:15:00 2024" day_at is 2, and the result is
  // "2024-03-09 21:15:00".
  const size_t day_at = words.size() - 3;
  std::optional<int> month;
  // Each side of the cut keeps at least one word. Five words allow the single cut 1, and just then
  // are English months considered; six words allow cuts 1 and 2. The first cut that gives a month
  // ends the search.
  for (size_t cut = 1; cut < day_at && !month; ++cut)
    month = month_number(joined(words, cut, day_at), joined(words, 0, cut), words.size() == 5);
  const std::optional<uint32_t> day = read_decimal<uint32_t>(words[day_at], false);
  const std::optional<int32_t> year = read_decimal<int32_t>(words[day_at + 2], true);
  // Any part that does not fit gives an empty date, with which the performance is still imported.
  // The year must be 1990 or later, and the time is checked for its length of 8, as in "21:15:00".
  if (!month || !day || *day < 1 || *day > 31 || !year || *year <= 1989 || words[day_at + 1].size() != 8) return {};
  return fmt::format("{:04}-{:02}-{:02} {}", *year, *month, *day, words[day_at + 1]);
}

int64_t json_play_count(const JsonValue& song) {
  auto it = song.find("plays");
  int64_t plays = 0;
  if (it == song.end() || json_to_integer(*it, plays) != JsonConversion::kOk) return 1;
  // A song in the list counts as sung at least once, so 0 and negative counts become 1.
  return plays >= 1 ? plays : 1;
}

// A string member, trimmed; empty when missing or of another type.
std::string trimmed_string(const JsonValue& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? trim(it->get_ref<const std::string&>()) : std::string();
}

}  // namespace

// Signatures in the content are mostly tested before the extension, so a SQLite file named
// "x.json" is still found to be SQLite. The length checks come first because substr throws when
// its start lies beyond the end.
HistoryFileKind detect_history_file_kind(std::string_view bytes, std::string_view path) {
  if (bytes.size() >= 16 && bytes.substr(0, 16) == kSqliteHeader) return HistoryFileKind::Sqlite;
  if (bytes.size() >= 19 && (bytes.substr(4, 15) == "Standard Jet DB" || bytes.substr(4, 15) == "Standard ACE DB"))
    return HistoryFileKind::Access;
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "PK\x03\x04") return HistoryFileKind::Archive;
  // An absent extension compares unequal to each of the names below, so it needs no test of its
  // own.
  const std::optional<std::string> extension = extension_of(path);
  if (extension == "tps") return HistoryFileKind::TopSpeed;
  if (bytes.size() >= 18 && bytes.substr(14, 4) == "tOpS") return HistoryFileKind::TopSpeed;
  if (extension == "mdb" || extension == "accdb") return HistoryFileKind::Access;
  if (extension == "json") return HistoryFileKind::Json;
  // A leading '{' counts as JSON although the importer accepts just an array; the user then gets
  // its message about the list of singers and not one about missing columns.
  const std::optional<UChar32> first = first_non_space(decode_history_text(bytes.substr(0, kTextSniffBytes)));
  if (first == U'{' || first == U'[') return HistoryFileKind::Json;
  return HistoryFileKind::DelimitedText;
}

// A text means the import is refused with that advice; none means the kind has a reader in
// read_history_file.
std::optional<std::string> refused_kind_advice(HistoryFileKind kind) {
  switch (kind) {
    case HistoryFileKind::TopSpeed:
      return "This is a TopSpeed database — CompuHost keeps singer history in History.tps. In CompuHost use History "
             "→ View History → \"Export to CSV\", then import the CSV here (verified against CompuHost V3.66).";
    case HistoryFileKind::Access:
      return "This is a Microsoft Access database (Karma and some older hosts use these). Tunevane can't read Access "
             "directly — open it in the source app (or Access/LibreOffice) and export the singer history as CSV, then "
             "import that.";
    case HistoryFileKind::Archive:
      return "This is an archive (Karaoki backups look like this). Restore it in the source app first, then import "
             "that app's database or CSV export.";
    default:
      return std::nullopt;
  }
}

std::string normalize_lastplay(std::string_view trimmed) {
  if (trimmed.empty()) return {};
  // Dashes at positions 4 and 7 mark a date that starts with the year, which is why the input must
  // be trimmed. "2024-03-09T21:15:00.000" becomes "2024-03-09 21:15:00.000": the T is replaced and
  // the fraction stays.
  if (trimmed.size() >= 10 && trimmed[4] == '-' && trimmed[7] == '-') {
    std::string out(trimmed);
    if (const size_t t = out.find('T'); t != std::string::npos) out[t] = ' ';
    return out;
  }
  return normalize_text_date(trimmed);
}

Result<ImportedHistory> import_regular_singers_json(std::string_view bytes) {
  const std::string decoded = decode_history_text(bytes);
  // A view into `decoded`, which must stay alive until parsing is done; byte order marks are
  // removed by moving its start.
  std::string_view text = decoded;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Result<JsonValue> parsed = read_json(text);
  if (!parsed.ok()) return make_error(fmt::format("Not readable as JSON: {}", parsed.error()));
  const JsonValue& root = *parsed;
  if (!root.is_array())
    return make_error("JSON root is not a list of singers (expected OpenKJ's Regular Singers export)");

  ImportedHistory out;
  size_t singers = 0;
  for (const JsonValue& singer : root) {
    const std::string name = trimmed_string(singer, "name");
    // An entry that is not an object has an empty name as well, so it is skipped here and the find
    // below meets objects only.
    if (name.empty()) continue;
    // Counted before the songs are looked at, so the label includes named singers without a single
    // usable song.
    ++singers;
    auto songs = singer.find("songs");
    if (songs == singer.end() || !songs->is_array()) continue;
    for (const JsonValue& song : *songs) {
      std::string title = trimmed_string(song, "title");
      if (title.empty()) continue;
      // The name is copied because the singer's next songs need it, while the title is used once
      // and can be moved.
      out.rows.push_back({name, trimmed_string(song, "artist"), std::move(title),
                          normalize_lastplay(trimmed_string(song, "lastplay")), json_play_count(song)});
    }
  }
  if (out.rows.empty())
    return make_error(
        "This JSON file has no singer history in it — expected OpenKJ's Regular Singers export (an array of singers "
        "each with a \"songs\" list).");
  out.source_label = fmt::format("OpenKJ Regular Singers export ({} singers)", singers);
  return out;
}

Result<ImportedHistory> read_history_file(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec))
    return make_error(fmt::format("File not found: {}", path));
  TRY_ASSIGN(std::string bytes, read_whole_file(path));
  const HistoryFileKind kind = detect_history_file_kind(bytes, path);
  // Unreadable kinds leave here, so the default branch below is left with delimited text.
  if (std::optional<std::string> advice = refused_kind_advice(kind)) return make_error(std::move(*advice));
  switch (kind) {
    // SQLite opens the file itself and needs the path; the other readers use the bytes already in
    // memory.
    case HistoryFileKind::Sqlite: return import_sqlite_history_file(path);
    case HistoryFileKind::Json: return import_regular_singers_json(bytes);
    // A single file brings no default singer, so it must have a singer column, and the
    // song-per-line form is refused.
    default: return parse_delimited_text(decode_history_text(bytes), std::nullopt);
  }
}

}  // namespace tunevane::app::history
