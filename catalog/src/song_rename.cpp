#include "catalog/song_rename.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "catalog/catalog_error.hpp"
#include "catalog/filename_parser.hpp"
#include "catalog/normalize.hpp"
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

void undo_moves(const MovePlan& plan, bool audio_moved) {
  if (audio_moved) (void)rename_no_replace(plan.new_full, plan.old_full);
  if (plan.cdg_moved) (void)rename_no_replace(*plan.new_cdg, *plan.old_cdg);
}

std::string taken_text(std::string_view name) {
  return fmt::format("A file named \"{}\" already exists in that folder", name);
}

Status carry_out_moves(MovePlan& plan, std::string_view new_name) {
  if (!stands(plan.old_full)) return io(fmt::format("File not found on disk: {}", to_valid_utf8(plan.old_full.native())));
  if (stands(plan.new_full)) return io(taken_text(new_name));
  if (plan.old_cdg && stands(*plan.old_cdg) && *plan.old_cdg != *plan.new_cdg) {
    MoveOutcome cdg = rename_no_replace(*plan.old_cdg, *plan.new_cdg);
    if (!cdg.ok()) return io(fmt::format("CDG rename failed: {}", cdg.error));
    plan.cdg_moved = true;
  }
  MoveOutcome audio = rename_no_replace(plan.old_full, plan.new_full);
  if (!audio.ok()) {
    undo_moves(plan, false);
    if (audio.failure == MoveFailure::TargetExists) return io(taken_text(new_name));
    return io(fmt::format("Rename failed: {}", audio.error));
  }
  return ok_status();
}

std::optional<std::string> new_cdg_column(const MovePlan& plan) { return plan.new_cdg_stored; }

Status update_file_columns(Connection& conn, const Song& song, const MovePlan& plan, std::string_view new_name) {
  DB_TRY_ASSIGN(Statement update,
                conn.prepare("UPDATE songs SET filepath = ?, filename = ?, cdg_path = ?, search_norm = ? WHERE id = ?"));
  update.bind_all(plan.new_stored, std::string(new_name), new_cdg_column(plan),
                  song_search_text(song.artist, song.title, new_name), song.id);
  return as_database(update.run());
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

Status update_parsed_row(Connection& conn, const Song& song, const MovePlan& plan, const std::string& name,
                         std::string& artist, std::string& title) {
  ParsedFilename parsed = parse_filename(name);
  artist = song.artist;
  title = song.title;
  if (!trim(parsed.artist).empty() && !trim(parsed.title).empty()) {
    artist = parsed.artist;
    title = parsed.title;
  }
  DB_TRY_ASSIGN(Statement update, conn.prepare("UPDATE songs SET filepath = ?, filename = ?, cdg_path = ?, artist = ?, "
                                               "title = ?, manufacturer_code = ?, disk_number = ?, track_number = ?, "
                                               "group_key = ?, search_norm = ? WHERE id = ?"));
  update.bind_all(plan.new_stored, name, new_cdg_column(plan), artist, title, parsed.manufacturer_code,
                  parsed.disk_number, parsed.track_number, group_key(artist, title),
                  song_search_text(artist, title, name), song.id);
  return as_database(update.run());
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
  TRY_ASSIGN(Song song, load_song(conn, id));
  if (trim(song.artist).empty() || trim(song.title).empty())
    return io("Fix the artist and title before renaming the file");
  const std::string name = convention_file_name(song);
  if (name == song.filename) return name;
  const std::string e = extension_of(song.filename);
  const std::string stem = e.empty() ? name : name.substr(0, name.size() - e.size() - 1);
  TRY_ASSIGN(MovePlan plan, plan_move(song, root, name, stem));
  TRY(carry_out_moves(plan, name));
  if (Status updated = update_file_columns(conn, song, plan, name); !updated.ok()) {
    undo_moves(plan, true);
    return std::move(updated).take_error();
  }
  return name;
}

Result<TypedRename> rename_song_file_to(const std::string& db_path, const std::optional<std::string>& root, SongId id,
                                        std::string_view new_name) {
  TRY_ASSIGN(Connection conn, Connection::open(db_path));
  TRY_ASSIGN(Song song, load_song(conn, id));
  TRY_ASSIGN(TypedName typed, typed_file_name(new_name, song.filename));
  if (typed.file_name == song.filename) return TypedRename{typed.file_name, std::nullopt};
  TRY_ASSIGN(MovePlan plan, plan_move(song, root, typed.file_name, typed.stem));
  TRY(carry_out_moves(plan, typed.file_name));
  std::string artist;
  std::string title;
  if (Status updated = update_parsed_row(conn, song, plan, typed.file_name, artist, title); !updated.ok()) {
    undo_moves(plan, true);
    return std::move(updated).take_error();
  }
  TypedRename done{typed.file_name, std::nullopt};
  Status regrouped = regroup_keys_tx(conn, song.artist, song.title);
  if (regrouped.ok()) regrouped = regroup_keys_tx(conn, artist, title);
  if (!regrouped.ok()) done.warning = regrouped.error();
  return done;
}

}  // namespace tunevane::catalog
