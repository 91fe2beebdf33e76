#include "catalog/song_rename.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "catalog/catalog_error.hpp"
#include "catalog/filename_parser.hpp"
#include "catalog/library_turn.hpp"
#include "catalog/normalize.hpp"
#include "catalog/rename_journal.hpp"
#include "catalog/versions.hpp"
#include "common/file_moves.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

Error io(std::string_view message) { return catalog_error(CatalogErrorKind::Io, message); }

bool stands(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The part of a file name behind its last "."; empty without one.
std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

// `stored` with its last component replaced by `name`, keeping its separator kind: "\"
// only where the path holds "\" and no "/".
std::string sibling_path(std::string_view stored, std::string_view name) {
  size_t cut = stored.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(name);
  const bool backslashes = stored.find('\\') != std::string_view::npos && stored.find('/') == std::string_view::npos;
  return fmt::format("{}{}{}", stored.substr(0, cut), backslashes ? '\\' : '/', name);
}

// Where the song's files are and where they go.
struct MovePlan {
  fs::path old_full;
  fs::path new_full;
  std::string new_stored;
  std::optional<fs::path> old_cdg;  // set when the row has a companion
  std::optional<fs::path> new_cdg;
  std::optional<std::string> new_cdg_stored;
  bool cdg_moved = false;
};

Result<MovePlan> plan_move(const Song& song, const std::optional<std::string>& root, std::string_view new_name,
                           std::string_view new_stem) {
  const bool relative = !song.filepath.starts_with('/') ||
                        (song.cdg_path && !song.cdg_path->starts_with('/'));
  // A relative path without a root would be taken from the working folder.
  if (relative && !root) return io("No karaoke library folder is set");
  MovePlan plan;
  plan.old_full = join_library_root(root, song.filepath);
  plan.new_stored = sibling_path(song.filepath, new_name);
  plan.new_full = join_library_root(root, plan.new_stored);
  if (song.cdg_path) {
    plan.old_cdg = join_library_root(root, *song.cdg_path);
    plan.new_cdg_stored = sibling_path(*song.cdg_path, fmt::format("{}.cdg", new_stem));
    plan.new_cdg = join_library_root(root, *plan.new_cdg_stored);
  }
  return plan;
}

// True when every file that moved is back.
bool undo_moves(MovePlan& plan, bool audio_moved) {
  bool back = true;
  if (audio_moved) back = rename_no_replace(plan.new_full, plan.old_full).ok();
  if (plan.cdg_moved) {
    plan.cdg_moved = !rename_no_replace(*plan.new_cdg, *plan.old_cdg).ok();
    back = back && !plan.cdg_moved;
  }
  return back;
}

std::string taken_text(std::string_view name) {
  return fmt::format("A file named \"{}\" already exists in that folder", name);
}

// The companion moves only when it is there and its name changes.
bool companion_moves(const MovePlan& plan) {
  return plan.old_cdg && stands(*plan.old_cdg) && *plan.old_cdg != *plan.new_cdg;
}

// `restored` tells whether the files are as they were after a failure (nothing moved,
// or everything moved back).
Status carry_out_moves(MovePlan& plan, std::string_view new_name, bool& restored) {
  restored = true;
  if (companion_moves(plan)) {
    MoveOutcome cdg = rename_no_replace(*plan.old_cdg, *plan.new_cdg);
    if (!cdg.ok()) return io(fmt::format("CDG rename failed: {}", cdg.error));
    plan.cdg_moved = true;
  }
  MoveOutcome audio = rename_no_replace(plan.old_full, plan.new_full);
  if (!audio.ok()) {
    restored = undo_moves(plan, false);
    if (audio.failure == MoveFailure::TargetExists) return io(taken_text(new_name));
    return io(fmt::format("Rename failed: {}", audio.error));
  }
  return ok_status();
}

// The rename's line in the journal, struck off when the rename ends: done, or failed
// with its files put back. Files that could not be put back keep it, for the next start.
class JournalLine {
 public:
  JournalLine(std::optional<fs::path> journal, RenameInFlight entry)
      : journal_(std::move(journal)), entry_(std::move(entry)) {}
  JournalLine(const JournalLine&) = delete;
  JournalLine& operator=(const JournalLine&) = delete;
  ~JournalLine() {
    if (journal_ && written_ && !keep_) forget_rename(*journal_, entry_);
  }
  Status write() {
    if (!journal_) return ok_status();
    if (Status st = journal_rename(*journal_, entry_); !st.ok()) return io(fmt::format("Rename refused: {}", st.error()));
    written_ = true;
    return ok_status();
  }
  void keep() { keep_ = true; }

 private:
  std::optional<fs::path> journal_;
  RenameInFlight entry_;
  bool written_ = false;
  bool keep_ = false;
};

// Writes the rename down, moves the files and writes the row; a failure puts the files
// back. `journal` holds the line until the caller has done what follows the row.
Status move_and_write(Connection& conn, const Song& song, MovePlan& plan, std::string_view new_name,
                      const RenamedRow& row, std::vector<std::pair<std::string, std::string>> regroup,
                      std::optional<JournalLine>& journal) {
  if (!stands(plan.old_full))
    return io(fmt::format("File not found on disk: {}", to_valid_utf8(plan.old_full.native())));
  if (stands(plan.new_full)) return io(taken_text(new_name));
  RenameInFlight entry{song.id,      song.filepath, song.cdg_path, FileMove{plan.old_full.native(), plan.new_full.native()},
                       std::nullopt, row,           std::move(regroup)};
  if (companion_moves(plan)) entry.graphics = FileMove{plan.old_cdg->native(), plan.new_cdg->native()};
  journal.emplace(rename_journal_for(conn), std::move(entry));
  TRY(journal->write());
  bool restored = true;
  if (Status moved = carry_out_moves(plan, new_name, restored); !moved.ok()) {
    if (!restored) journal->keep();
    return moved;
  }
  Result<bool> written = write_renamed_row(conn, song.id, song.filepath, row);
  if (!written.ok()) {
    if (!undo_moves(plan, true)) journal->keep();
    return std::move(written).take_error();
  }
  return ok_status();
}

Result<Song> load_song(Connection& conn, SongId id) {
  TRY_ASSIGN(std::optional<Song> song, get_song_by_id(conn, id));
  if (!song) return database_error(kNoRowsMessage);
  return std::move(*song);
}

struct TypedName {
  std::string file_name;
  std::string stem;
};

bool short_alnum(std::string_view x) {
  if (x.empty() || x.size() > 4) return false;
  for (char c : x)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

Result<TypedName> typed_file_name(std::string_view typed, std::string_view current_name) {
  const std::string n = trim(typed);
  if (n.empty()) return io("The file name can't be empty");
  if (n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return io("The file name can't contain path separators");
  const std::string e = extension_of(current_name);
  const size_t dot = n.rfind('.');
  auto with_extension = [&] { return e.empty() ? n : fmt::format("{}.{}", n, e); };
  TypedName out{with_extension(), n};
  if (dot != std::string::npos) {
    const std::string_view x = std::string_view(n).substr(dot + 1);
    if (!e.empty() && equal_ascii_ci(x, e)) {
      out = TypedName{n, n.substr(0, dot)};
    } else if (short_alnum(x)) {
      if (!e.empty()) return io(fmt::format("Keep the .{} extension \u2014 the file must stay a .{}", e, e));
      out = TypedName{n, n};
    }
  }
  // "." and ".." name folders, never a song file.
  if (out.file_name == "." || out.file_name == "..") return io("The file name can't be \".\" or \"..\"");
  return out;
}

// The row after a rename to a typed name: artist and title parsed out of the name when
// it holds both, else kept; the disc id always follows the name.
RenamedRow parsed_row(const Song& song, const MovePlan& plan, const std::string& name) {
  ParsedFilename parsed = parse_filename(name);
  std::string artist = song.artist;
  std::string title = song.title;
  if (!trim(parsed.artist).empty() && !trim(parsed.title).empty()) {
    artist = parsed.artist;
    title = parsed.title;
  }
  std::string key = group_key(artist, title);
  std::string search = song_search_text(artist, title, name);
  return RenamedRow{plan.new_stored, name, plan.new_cdg_stored, std::move(search),
                    ParsedColumns{std::move(artist), std::move(title), parsed.manufacturer_code, parsed.disk_number,
                                  parsed.track_number, std::move(key)}};
}

}  // namespace

std::string sanitize_file_stem(std::string_view text) {
  std::string cleaned(text);
  for (char& c : cleaned)
    if (c == '\0' || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = ' ';
  std::string joined;
  for (size_t pos = 0;;) {
    size_t hit = cleaned.find(" - ", pos);
    if (hit == std::string::npos) {
      joined.append(cleaned, pos);
      break;
    }
    joined.append(cleaned, pos, hit - pos).push_back('-');
    pos = hit + 3;
  }
  std::string out;
  for (std::string_view word : split_words(joined)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

fs::path join_library_root(const std::optional<std::string>& root, std::string_view stored) {
  if (stored.starts_with('/') || !root) return fs::path(std::string(stored));
  return fs::path(*root) / std::string(stored);
}

std::string convention_file_name(const Song& song) {
  const std::string artist = sanitize_file_stem(song.artist);
  const std::string title = sanitize_file_stem(song.title);
  // Disc-id parts are cleaned like artist and title: a "/" or ".." there must not
  // reach the path.
  const std::string code = sanitize_file_stem(to_upper(trim(song.manufacturer_code)));
  std::string stem;
  if (!code.empty()) {
    std::string disk = sanitize_file_stem(song.disk_number);
    std::string track = sanitize_file_stem(song.track_number);
    stem = fmt::format("{}{}-{} - {} - {}", code, disk.empty() ? "0" : disk, track.empty() ? "00" : track, artist, title);
  } else {
    stem = fmt::format("{} - {}", artist, title);
  }
  const std::string e = extension_of(song.filename);
  return e.empty() ? stem : fmt::format("{}.{}", stem, e);
}

Result<std::string> rename_song_file(Connection& conn, SongId id, const std::optional<std::string>& root) {
  std::unique_lock turn = take_library_turn();
  TRY_ASSIGN(Song song, load_song(conn, id));
  if (trim(song.artist).empty() || trim(song.title).empty())
    return io("Fix the artist and title before renaming the file");
  const std::string name = convention_file_name(song);
  if (name == song.filename) return name;
  const std::string e = extension_of(song.filename);
  const std::string stem = e.empty() ? name : name.substr(0, name.size() - e.size() - 1);
  TRY_ASSIGN(MovePlan plan, plan_move(song, root, name, stem));
  const RenamedRow row{plan.new_stored, name, plan.new_cdg_stored, song_search_text(song.artist, song.title, name),
                       std::nullopt};
  std::optional<JournalLine> journal;
  TRY(move_and_write(conn, song, plan, name, row, {}, journal));
  return name;
}

Result<TypedRename> rename_song_file_to(const std::string& db_path, const std::optional<std::string>& root, SongId id,
                                        std::string_view new_name) {
  TRY_ASSIGN(Connection conn, Connection::open(db_path));
  std::unique_lock turn = take_library_turn();
  TRY_ASSIGN(Song song, load_song(conn, id));
  TRY_ASSIGN(TypedName typed, typed_file_name(new_name, song.filename));
  if (typed.file_name == song.filename) return TypedRename{typed.file_name, std::nullopt};
  TRY_ASSIGN(MovePlan plan, plan_move(song, root, typed.file_name, typed.stem));
  const RenamedRow row = parsed_row(song, plan, typed.file_name);
  const std::vector<std::pair<std::string, std::string>> keys{{song.artist, song.title},
                                                              {row.parsed->artist, row.parsed->title}};
  std::optional<JournalLine> journal;
  TRY(move_and_write(conn, song, plan, typed.file_name, row, keys, journal));
  // The row stands; the groups of its former and new key follow before the journal's
  // line goes, so a stop here still has them rebuilt at the next start.
  TypedRename done{typed.file_name, std::nullopt};
  for (const auto& [artist, title] : keys) {
    if (Status regrouped = regroup_keys_tx(conn, artist, title); !regrouped.ok()) {
      done.warning = regrouped.error();
      break;
    }
  }
  return done;
}

}  // namespace tunevane::catalog
