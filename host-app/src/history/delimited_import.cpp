// Delimited-text history files (a header row naming the columns), per-singer song lists,
// and folders of one such file per singer.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/text.hpp"
#include "history_files.hpp"
#include "host-app/history/history_import.hpp"

namespace tunevane::app::history {
namespace {

namespace fs = std::filesystem;

struct Delimiter {
  char ch;
  const char* name;
};

// Weighed in this order; on equal counts the later one wins.
constexpr std::array<Delimiter, 4> kDelimiters = {{
    {'\t', "TSV"},
    {',', "CSV"},
    {';', "semicolon-separated"},
    {'|', "pipe-separated"},
}};

// Indexes kRoleNames and the column array in parse_delimited_text, so the order must match the
// name lists. kRoleCount is their size and stays last.
enum Role { kSinger, kTitle, kArtist, kDate, kPlays, kRoleCount };

// Entries are compared with the output of normalize_header, so they must be in lower case without
// spaces, hyphens or underscores; "last_played" written here would never match. No name stands in
// two lists, so a column takes at most one role.
const std::array<std::vector<std::string_view>, kRoleCount> kRoleNames = {{
    {"name", "singer", "handle", "performer", "stagename", "singername"},
    {"song", "title", "track", "songname", "songtitle"},
    {"artist", "songartist", "artistname"},
    {"date", "sungat", "played", "lastplay", "lastsung", "datetime", "timestamp", "lastplayed", "lastperformed",
     "dateperformed", "datelastperformed"},
    {"plays", "times", "count", "timessung", "playcount", "sungcount", "timesplayed"},
}};

constexpr std::array<std::string_view, 7> kFolderExtensions = {"txt", "csv", "tsv", "log", "his", "dat", "hist"};

bool is_blank(std::string_view line) { return trim_view(line).empty(); }

// Makes spellings of a heading equal: "Last Played", "last-played" and "LAST_PLAYED" all become
// "lastplayed".
std::string normalize_header(std::string_view cell) {
  std::string lower = to_lower(cell);
  std::erase_if(lower, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  return lower;
}

// Counts the raw characters, including those inside quoted cells. In "singer;title,artist" comma
// and semicolon both occur once, and the semicolon wins as the later entry. A header with no
// delimiter ends at the last entry with a count of 0 and is then read as a single cell.
const Delimiter& choose_delimiter(std::string_view header) {
  const Delimiter* best = &kDelimiters[0];
  size_t best_count = 0;
  for (const Delimiter& d : kDelimiters) {
    const auto count = static_cast<size_t>(std::count(header.begin(), header.end(), d.ch));
    if (count >= best_count) {
      best = &d;
      best_count = count;
    }
  }
  return *best;
}

// Rows may be shorter than the header, so a missing cell reads as empty, the same as a column the
// file does not have.
std::string field_at(const std::vector<std::string>& fields, std::optional<size_t> column) {
  if (!column || *column >= fields.size()) return {};
  return fields[*column];
}

// Splits at the first " - ", so "A - B - Live" gives artist "A" and title "B - Live". A line
// without it is a title with an empty artist.
ImportedHistory read_song_list(const std::vector<std::string_view>& lines, const std::string& singer) {
  ImportedHistory out{{}, "song-per-line list"};
  for (std::string_view raw : lines) {
    if (is_blank(raw)) continue;
    // Trimming first means the line neither starts nor ends with a space, so a separator found in
    // it has text on both sides.
    const std::string_view line = trim_view(raw);
    ImportedPerformance row{singer, "", std::string(line), "", 1};
    if (const size_t sep = line.find(" - "); sep != std::string_view::npos) {
      row.artist = trim(line.substr(0, sep));
      row.title = trim(line.substr(sep + 3));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Result<ImportedHistory> parse_delimited_text(std::string_view text, const std::optional<std::string>& default_singer) {
  // Records, not lines: a quoted cell may hold a line break. The song-per-line form has
  // no cells and is read line by line.
  const std::vector<std::string_view> records = split_history_records(text);
  // Blank records before the header are skipped; the first one with content is taken as the
  // header.
  auto header_it = std::find_if(records.begin(), records.end(), [](std::string_view l) { return !is_blank(l); });
  if (header_it == records.end()) return make_error("Empty file");

  const Delimiter& delimiter = choose_delimiter(*header_it);
  std::array<std::optional<size_t>, kRoleCount> columns{};
  const std::vector<std::string> cells = split_delimited_line(*header_it, delimiter.ch);
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string name = normalize_header(cells[i]);
    for (int role = 0; role < kRoleCount; ++role) {
      const auto& names = kRoleNames[role];
      // The first matching column keeps the role, so a later "Singer" column is ignored once
      // "Name" has taken it.
      if (!columns[role] && std::find(names.begin(), names.end(), name) != names.end()) columns[role] = i;
    }
  }

  // Without a title column the first line is no header. Given a default singer, the text is read
  // again from its start as a song list, so that first line counts as a song too.
  if (!columns[kTitle]) {
    if (!default_singer)
      return make_error(
          "Couldn't find a title/song column. The file needs a header row naming at least singer and title columns.");
    return read_song_list(split_history_lines(text), *default_singer);
  }
  if (!columns[kSinger] && !default_singer) return make_error("Couldn't find a singer/name column in the header row.");

  ImportedHistory out{{}, fmt::format("{} export", delimiter.name)};
  for (auto it = header_it + 1; it != records.end(); ++it) {
    if (is_blank(*it)) continue;
    const std::vector<std::string> fields = split_delimited_line(*it, delimiter.ch);
    // A singer column goes before the default, even where its cell is empty. Dereferencing the
    // default relies on the check above, which refused the file when both were missing.
    std::string singer = columns[kSinger] ? field_at(fields, columns[kSinger]) : *default_singer;
    std::string title = field_at(fields, columns[kTitle]);
    // A performance needs both names; an incomplete row is skipped without failing the file.
    if (singer.empty() || title.empty()) continue;
    // The length is tested here because the row may end before the plays column. An absent or
    // unreadable count means one play.
    const int64_t plays =
        columns[kPlays] && *columns[kPlays] < fields.size() ? read_decimal<int64_t>(fields[*columns[kPlays]], true).value_or(1) : 1;
    // The date goes on as the file has it, without passing through normalize_lastplay.
    out.rows.push_back({std::move(singer), field_at(fields, columns[kArtist]), std::move(title),
                        field_at(fields, columns[kDate]), plays});
  }
  return out;
}

Result<ImportedHistory> parse_delimited_history(const std::string& path,
                                                const std::optional<std::string>& default_singer) {
  TRY_ASSIGN(std::string bytes, read_whole_file(path));
  // The parser works on views into the decoded text. That temporary lives until the call returns,
  // and the result holds its own strings.
  return parse_delimited_text(decode_history_text(bytes), default_singer);
}

Result<ImportedHistory> read_history_folder(const std::string& dir_path) {
  std::error_code ec;
  // The overloads taking an error code report a missing or unreadable folder without throwing, so
  // it becomes an ordinary error result.
  if (!fs::is_directory(dir_path, ec)) return make_error(fmt::format("Folder not found: {}", dir_path));
  fs::directory_iterator it(dir_path, ec);
  if (ec) return make_error(ec.message());

  ImportedHistory out;
  size_t files = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A walk that breaks off midway keeps the files read before it. Subfolders are not entered.
    if (ec) break;
    const fs::path path = fs::path(dir_path) / it->path().filename();
    std::error_code file_ec;
    if (!fs::is_regular_file(path, file_ec)) continue;
    const FileNameParts parts = split_file_name(path.filename().string());
    // The stem becomes the singer's name, so it has to be valid UTF-8 like other imported text.
    if (!parts.extension || !is_valid_utf8(parts.stem)) continue;
    const std::string extension = to_lower(*parts.extension);
    if (std::find(kFolderExtensions.begin(), kFolderExtensions.end(), extension) == kFolderExtensions.end()) continue;
    const std::string singer = trim(parts.stem);
    if (singer.empty()) continue;
    // "Ann Lee.txt" is read with "Ann Lee" as the default singer, which also allows a plain
    // song-per-line file. A singer column inside the file still takes precedence.
    Result<ImportedHistory> file = parse_delimited_history(path.string(), singer);
    // One unusable file does not stop the folder. It is left out of the count too, so the label
    // names the files that contributed rows.
    if (!file.ok() || file->rows.empty()) continue;
    std::move(file->rows.begin(), file->rows.end(), std::back_inserter(out.rows));
    ++files;
  }
  if (out.rows.empty())
    return make_error(
        "No singer history files found in that folder. Expected one file per singer (like Karma's Singer History "
        "folder).");
  out.source_label = fmt::format("{} singer files", files);
  return out;
}

}  // namespace tunevane::app::history
