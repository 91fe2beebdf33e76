/*
 * Keeps a JSON file beside the database that records file renames under way, so that an
 * interrupted one can be completed or undone later. journal_rename and journal_retitle add an
 * entry before the work, and forget_rename and forget_retitle strike it afterwards. Each change
 * reads the whole file into a JournalFile, edits that and writes it back.
 * settle_interrupted_renames goes through leftover entries: for a rename, where the audio file now
 * lies decides the direction, and for a retitle the rows do. Its steps can be repeated, since it
 * may itself be cut short.
 */
#include "catalog/rename_journal.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "catalog/catalog_error.hpp"
#include "catalog/library_settings.hpp"
#include "catalog/library_turn.hpp"
#include "catalog/song_rename.hpp"
#include "catalog/versions.hpp"
#include "common/atomic_file.hpp"
#include "common/file_moves.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

// Any failure of stat counts as absent, including a directory that may not be searched. Links are
// followed, so a dangling one is absent too.
bool stands(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Absence is written as an explicit null because read_optional requires the key to be there.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json move_json(const FileMove& move) { return json{{"from", move.from}, {"to", move.to}}; }

// The keys and shapes must match read_entry. The graphics are null when there are none, whereas
// "parsed" is left out altogether.
json entry_json(const RenameInFlight& r) {
  json row{{"filepath", r.row.filepath},
           {"filename", r.row.filename},
           {"cdg_path", optional_text(r.row.cdg_path)},
           {"search_norm", r.row.search_norm}};
  if (const auto& p = r.row.parsed)
    row["parsed"] = json{{"artist", p->artist},           {"title", p->title},
                         {"manufacturer_code", p->manufacturer_code}, {"disk_number", p->disk_number},
                         {"track_number", p->track_number}, {"group_key", p->group_key}};
  json regroup = json::array();
  // Each pair becomes a two-element array, [artist, title], which read_entry takes apart by
  // position.
  for (const auto& [artist, title] : r.regroup) regroup.push_back(json::array({artist, title}));
  return json{{"song_id", r.song_id},
              {"old_filepath", r.old_filepath},
              {"old_cdg_path", optional_text(r.old_cdg_path)},
              {"audio", move_json(r.audio)},
              {"graphics", r.graphics ? move_json(*r.graphics) : json(nullptr)},
              {"row", row},
              {"regroup", regroup}};
}

// nlohmann's accessors throw on a wrong shape, as does read_song_id; the reader turns
// that into an error.
std::optional<std::string> read_optional(const json& j, const char* key) {
  // A missing key throws, and only null means "no value". A damaged entry is thus not mistaken for
  // one without the value.
  const json& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

FileMove read_move(const json& j) { return FileMove{j.at("from").get<std::string>(), j.at("to").get<std::string>()}; }

// Strictly an integer that fits: nlohmann would read 1.5 as song 1, and a number past
// int64 as some other song, whose files a start would then rename.
SongId read_song_id(const json& j) {
  Result<SongId> id = json_integer<SongId>(j, "song_id");
  // Thrown so that a bad id ends in the same catch in read_journal_file as any other malformed
  // entry.
  if (!id.ok()) throw std::invalid_argument(id.error());
  return *id;
}

RenameInFlight read_entry(const json& j) {
  RenameInFlight r;
  r.song_id = read_song_id(j.at("song_id"));
  r.old_filepath = j.at("old_filepath").get<std::string>();
  r.old_cdg_path = read_optional(j, "old_cdg_path");
  r.audio = read_move(j.at("audio"));
  if (!j.at("graphics").is_null()) r.graphics = read_move(j.at("graphics"));
  const json& row = j.at("row");
  r.row.filepath = row.at("filepath").get<std::string>();
  r.row.filename = row.at("filename").get<std::string>();
  r.row.cdg_path = read_optional(row, "cdg_path");
  r.row.search_norm = row.at("search_norm").get<std::string>();
  // Presence of the key decides whether the row's parsed columns get rewritten, so it is tested
  // rather than demanded.
  if (row.contains("parsed")) {
    const json& p = row.at("parsed");
    r.row.parsed = ParsedColumns{p.at("artist").get<std::string>(),       p.at("title").get<std::string>(),
                                 p.at("manufacturer_code").get<std::string>(), p.at("disk_number").get<std::string>(),
                                 p.at("track_number").get<std::string>(), p.at("group_key").get<std::string>()};
  }
  for (const json& pair : j.at("regroup")) r.regroup.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return r;
}

json retitle_json(const RetitleRenames& r) {
  // A null title means the retitle concerned the artist alone; finish_retitle then does not
  // compare titles.
  return json{{"artist", r.artist}, {"title", optional_text(r.title)}, {"song_ids", r.song_ids}};
}

RetitleRenames read_retitle(const json& j) {
  RetitleRenames r;
  r.artist = j.at("artist").get<std::string>();
  r.title = read_optional(j, "title");
  for (const json& id : j.at("song_ids")) r.song_ids.push_back(read_song_id(id));
  return r;
}

// The whole journal: the renames in flight, and the retitles whose files are still to
// be renamed (a member older journals do not have).
struct JournalFile {
  std::vector<RenameInFlight> renames;
  std::vector<RetitleRenames> retitles;
};

Result<JournalFile> read_journal_file(const fs::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  if (!in) {
    // No file is an empty journal, the normal state. A file that exists but cannot be opened must
    // be an error, or the next write would replace its entries with an empty list plus one.
    if (!stands(journal.string())) return JournalFile{};
    return make_error(fmt::format("cannot open {}", journal.string()));
  }
  std::stringstream text;
  text << in.rdbuf();
  TRY_ASSIGN(JsonValue doc, read_json(text.str()));
  JournalFile file;
  // One bad entry fails the whole read. A partial list would lose the rest at the next write.
  try {
    for (const json& entry : doc.at("renames")) file.renames.push_back(read_entry(entry));
    if (doc.contains("retitles"))
      for (const json& entry : doc.at("retitles")) file.retitles.push_back(read_retitle(entry));
  } catch (const std::exception& e) {
    return make_error(fmt::format("not a rename journal: {}", e.what()));
  }
  return file;
}

Status write_journal(const fs::path& journal, const JournalFile& file) {
  // An empty journal is deleted rather than written, and finding it already gone counts as
  // success.
  if (file.renames.empty() && file.retitles.empty()) {
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
      return make_error(fmt::format("cannot remove {}: {}", journal.string(), std::strerror(errno)));
    return ok_status();
  }
  json all{{"renames", json::array()}};
  for (const RenameInFlight& r : file.renames) all["renames"].push_back(entry_json(r));
  // "renames" is written even when empty because the reader demands it, while "retitles" appears
  // only when it has entries.
  if (!file.retitles.empty()) {
    all["retitles"] = json::array();
    for (const RetitleRenames& r : file.retitles) all["retitles"].push_back(retitle_json(r));
  }
  std::string text;
  try {
    // The dump throws on a string that is not valid UTF-8, which a file name can be. It runs
    // before the file is touched, so the old journal survives.
    text = all.dump(1) + "\n";
  } catch (const json::exception&) {
    // Only a path that is no UTF-8 gets here.
    return make_error("a path of the song cannot be written down");
  }
  return write_file_atomically(journal, text);
}

// A line added before the work it stands for: a journal that cannot be read or written
// refuses the work.
Status add_to_journal(const fs::path& journal, std::string_view what, const std::function<void(JournalFile&)>& add) {
  Result<JournalFile> listed = read_journal_file(journal);
  if (!listed.ok())
    return make_error(fmt::format("the rename journal {} cannot be read: {}", journal.string(), listed.error()));
  // The callback gets the whole journal, so entries of other songs and of the other kind are
  // written back with the new one.
  add(*listed);
  if (Status st = write_journal(journal, *listed); !st.ok())
    return make_error(fmt::format("{} cannot be written down first: {}", what, st.error()));
  return ok_status();
}

// A line struck off after its work: a failure only costs a repeat at the next start,
// which finds the work done.
void strike_from_journal(const fs::path& journal, std::string_view what,
                         const std::function<void(JournalFile&)>& strike) {
  Result<JournalFile> listed = read_journal_file(journal);
  // An unreadable journal is left as it is: writing here would replace entries nobody has seen.
  if (!listed.ok()) return;
  strike(*listed);
  if (Status st = write_journal(journal, *listed); !st.ok()) log("{} in the rename journal: {}", what, st.error());
}

// The journal renamed beside itself, never over an earlier one.
void set_aside(const fs::path& journal, const std::string& why, const std::function<void(std::string_view)>& say) {
  for (int n = 0; n < 100; ++n) {
    fs::path aside = journal;
    // The names tried are ".unreadable", ".unreadable.1" and so on up to ".unreadable.99".
    aside += n == 0 ? ".unreadable" : fmt::format(".unreadable.{}", n);
    MoveOutcome moved = rename_no_replace(journal, aside);
    // Only a taken name leads to another try. Any other outcome is reported and ends the search.
    if (moved.failure == MoveFailure::TargetExists) continue;
    if (moved.ok())
      say(fmt::format("The rename journal {} could not be read ({}); it was set aside as {}", journal.string(), why,
                      aside.string()));
    else
      say(fmt::format("The rename journal {} could not be read ({}) nor set aside: {}", journal.string(), why,
                      moved.error));
    return;
  }
}

// Left is the only outcome that keeps the entry in the journal for another attempt; the other
// three let it go.
enum class Settled { Finished, TakenBack, Dropped, Left };

Settled finish(Connection& conn, const RenameInFlight& r, const std::function<void(std::string_view)>& say) {
  // A copy, since cdg_path may have to fall back to the old value when the graphics cannot be
  // moved.
  RenamedRow row = r.row;
  // Moves the graphics only if they are still at the old name and the new one is free. When an
  // earlier run has already moved them, this step is passed over.
  if (r.graphics && stands(r.graphics->from) && !stands(r.graphics->to)) {
    MoveOutcome moved = rename_no_replace(r.graphics->from, r.graphics->to);
    if (!moved.ok()) {
      // The graphics stay where they are, and the row keeps naming them there.
      say(fmt::format("The graphics file {} could not follow its song: {}", r.graphics->from, moved.error));
      row.cdg_path = r.old_cdg_path;
    }
  }
  Result<bool> written = write_renamed_row(conn, r.song_id, r.old_filepath, row);
  if (!written.ok()) {
    say(fmt::format("The interrupted rename of song {} could not be written: {}", r.song_id, written.error()));
    return Settled::Left;
  }
  // No row had both this id and the old path. Either the update was made before the interruption,
  // or the row has since been changed or deleted.
  if (!*written) {
    Result<std::optional<Song>> song = get_song_by_id(conn, r.song_id);
    if (!song.ok()) return Settled::Left;
    // A row that already names the new path shows the update was made, and only the version groups
    // remain. Anything else belongs to a later change and must not be overwritten.
    if (!*song || (*song)->filepath != r.row.filepath) {
      say(fmt::format("The interrupted rename of song {} found its row changed; the row was left as it is",
                      r.song_id));
      return Settled::Dropped;
    }
  }
  // A group that cannot be rebuilt is reported but does not hold the rename back, as the file and
  // its row already agree.
  for (const auto& [artist, title] : r.regroup) {
    if (Status st = regroup_keys_tx(conn, artist, title); !st.ok())
      say(fmt::format("The version groups of {} - {} could not be rebuilt: {}", artist, title, st.error()));
  }
  return Settled::Finished;
}

Settled take_back(const RenameInFlight& r, const std::function<void(std::string_view)>& say) {
  // The audio is still at its old name, so only graphics that were moved ahead of it need to
  // return. The row is not touched.
  if (r.graphics && stands(r.graphics->to) && !stands(r.graphics->from)) {
    MoveOutcome moved = rename_no_replace(r.graphics->to, r.graphics->from);
    if (!moved.ok()) {
      say(fmt::format("The graphics file {} could not return to {}: {}", r.graphics->to, r.graphics->from,
                      moved.error));
      // The graphics are still at the new name, so the entry is kept and the return can be tried
      // again.
      return Settled::Left;
    }
  }
  return Settled::TakenBack;
}

// The audio file decides: moved, the rename is finished; still in place, taken back.
Settled settle(Connection& conn, const RenameInFlight& r, const std::function<void(std::string_view)>& say) {
  const bool at_new = stands(r.audio.to);
  const bool at_old = stands(r.audio.from);
  if (at_new && !at_old) return finish(conn, r, say);
  if (at_old && !at_new) return take_back(r, say);
  // With files at both names or at neither, nothing shows which state is right. The entry is
  // dropped without touching a file or the row.
  say(fmt::format("The interrupted rename of song {} found {}; its files were left as they are", r.song_id,
                  at_new ? fmt::format("files at both {} and {}", r.audio.from, r.audio.to)
                         : fmt::format("neither {} nor {}", r.audio.from, r.audio.to)));
  return Settled::Dropped;
}

using Say = std::function<void(std::string_view)>;

// The renames in flight, with the turn held. Those that cannot be settled now stay in
// the journal beside its retitles.
void settle_renames(Connection& conn, const fs::path& journal, const JournalFile& listed, RenameRecovery& recovery,
                    const Say& say) {
  if (listed.renames.empty()) return;
  JournalFile left;
  // Writing replaces the whole file, so the retitles have to be carried along or they would be
  // lost before they are worked through.
  left.retitles = listed.retitles;
  for (const RenameInFlight& r : listed.renames) {
    switch (settle(conn, r, say)) {
      case Settled::Finished:
        ++recovery.finished;
        say(fmt::format("Finished the interrupted rename of song {} to {}", r.song_id, r.row.filepath));
        break;
      case Settled::TakenBack:
        ++recovery.taken_back;
        say(fmt::format("Took back the interrupted rename of song {}; it keeps {}", r.song_id, r.old_filepath));
        break;
      case Settled::Dropped: break;
      case Settled::Left:
        ++recovery.left;
        left.renames.push_back(r);
        break;
    }
  }
  // If this write fails, the settled entries remain and are met again next time. That does no
  // harm: finish recognises a row already written, and take_back finds nothing to move.
  if (Status st = write_journal(journal, left); !st.ok()) say(fmt::format("The rename journal stays: {}", st.error()));
}

// The files of a retitle cut after its commit, renamed as it would have renamed them:
// only songs whose rows show the retitle. Answers how many files were renamed.
uint64_t finish_retitle(Connection& conn, const RetitleRenames& retitle, const Say& say) {
  Result<std::optional<std::string>> root = get_library_path(conn);
  // An unreadable library path is treated like one that is not set; the songs are still attempted.
  const std::optional<std::string> folder = root.ok() ? *root : std::nullopt;
  uint64_t renamed = 0;
  std::vector<std::string> failures;
  for (SongId id : retitle.song_ids) {
    Result<std::optional<Song>> song = get_song_by_id(conn, id);
    // A row with another artist either never got the retitle or was changed after it, so its file
    // keeps its name. The title is compared in the same way when the retitle set one.
    if (!song.ok() || !*song || (*song)->artist != retitle.artist) continue;
    if (retitle.title && (*song)->title != *retitle.title) continue;
    const std::string before = (*song)->filename;
    Result<std::string> done = rename_song_file(conn, id, folder);
    if (!done.ok())
      failures.push_back(done.error());
    else if (*done != before)
      ++renamed;
  }
  // Only the first failure is quoted, next to the number of all of them.
  say(fmt::format("Finished the file renames of the interrupted retitle to {}: {} renamed{}", retitle.artist, renamed,
                  failures.empty() ? std::string() : fmt::format(", {} could not be ({})", failures.size(), failures.front())));
  return renamed;
}

}  // namespace

std::optional<fs::path> rename_journal_for(const std::string& db_path) {
  // In-memory databases have no folder for a journal, and "file:" URIs are not taken apart to find
  // one. For "/data/songs.db" the journal lies in "/data".
  if (db_path.empty() || db_path == ":memory:" || db_path.starts_with("file:")) return std::nullopt;
  return fs::path(db_path).parent_path() / kRenameJournalFileName;
}

std::optional<fs::path> rename_journal_for(Connection& conn) {
  // SQLite gives null or an empty name for temporary and in-memory databases, which therefore have
  // no journal.
  const char* name = conn.handle() ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
  if (!name || *name == '\0') return std::nullopt;
  return rename_journal_for(std::string(name));
}

Result<std::vector<RenameInFlight>> read_rename_journal(const fs::path& journal) {
  TRY_ASSIGN(JournalFile file, read_journal_file(journal));
  // A member of a local is not moved on return by itself, so without std::move the list would be
  // copied.
  return std::move(file.renames);
}

Result<std::vector<RetitleRenames>> read_retitle_journal(const fs::path& journal) {
  TRY_ASSIGN(JournalFile file, read_journal_file(journal));
  return std::move(file.retitles);
}

// Must succeed before any file is moved. On an error the caller has to give up the rename, as an
// interruption could not be settled.
Status journal_rename(const fs::path& journal, const RenameInFlight& rename) {
  return add_to_journal(journal, "the rename", [&](JournalFile& file) { file.renames.push_back(rename); });
}

void forget_rename(const fs::path& journal, const RenameInFlight& rename) {
  strike_from_journal(journal, fmt::format("The finished rename of song {} stays", rename.song_id),
                      [&](JournalFile& file) { std::erase(file.renames, rename); });
}

// Unlike a rename entry, this holds only the new artist, the optional title and the song ids. The
// file names are worked out again from the rows when it is resumed.
Status journal_retitle(const fs::path& journal, const RetitleRenames& retitle) {
  return add_to_journal(journal, "the file renames", [&](JournalFile& file) { file.retitles.push_back(retitle); });
}

void forget_retitle(const fs::path& journal, const RetitleRenames& retitle) {
  strike_from_journal(journal, fmt::format("The finished file renames of {} stay", retitle.artist),
                      [&](JournalFile& file) { std::erase(file.retitles, retitle); });
}

// Updates the row only while it still names the old path. A second run, or a row changed
// meanwhile, matches nothing and gives false, which finish relies on.
Result<bool> write_renamed_row(Connection& conn, SongId id, std::string_view old_filepath, const RenamedRow& row) {
  if (const auto& p = row.parsed) {
    DB_TRY_ASSIGN(Statement update,
                  conn.prepare("UPDATE songs SET filepath = ?, filename = ?, cdg_path = ?, search_norm = ?, artist = ?, "
                               "title = ?, manufacturer_code = ?, disk_number = ?, track_number = ?, group_key = ? "
                               "WHERE id = ? AND filepath = ?"));
    // The values are bound by position, so their order must follow the question marks, with the id
    // and the old path last for the WHERE clause.
    update.bind_all(row.filepath, row.filename, row.cdg_path, row.search_norm, p->artist, p->title,
                    p->manufacturer_code, p->disk_number, p->track_number, p->group_key, id, old_filepath);
    DB_TRY(update.run());
  } else {
    DB_TRY_ASSIGN(Statement update, conn.prepare("UPDATE songs SET filepath = ?, filename = ?, cdg_path = ?, "
                                                 "search_norm = ? WHERE id = ? AND filepath = ?"));
    update.bind_all(row.filepath, row.filename, row.cdg_path, row.search_norm, id, old_filepath);
    DB_TRY(update.run());
  }
  // SQLite counts rows that matched even if their values stayed the same, so true means that the
  // row was found.
  return conn.changes() > 0;
}

RenameRecovery settle_interrupted_renames(const std::string& db_path,
                                          const std::function<void(std::string_view)>& diagnostic) {
  auto say = [&](std::string_view line) {
    if (diagnostic)
      diagnostic(line);
    else
      log_line(line);
  };
  RenameRecovery recovery;
  std::optional<fs::path> journal = rename_journal_for(db_path);
  if (!journal) return recovery;
  // Held while the journal is read and its renames are settled, because a change made in between
  // would be lost when the remaining entries are written back.
  std::unique_lock turn = take_library_turn();
  Result<JournalFile> listed = read_journal_file(*journal);
  if (!listed.ok()) {
    // Moving the bad journal away lets later renames start a new one; add_to_journal refuses all
    // work while it cannot be read.
    set_aside(*journal, listed.error(), say);
    return recovery;
  }
  // The database is opened only when there is something to settle.
  if (listed->renames.empty() && listed->retitles.empty()) return recovery;
  Result<Connection> conn = Connection::open(db_path);
  if (!conn.ok()) {
    say(fmt::format("The interrupted renames wait for the next start: {}", conn.error()));
    // Counts the renames alone. The retitles also stay in the journal, which has not been touched.
    recovery.left = listed->renames.size();
    return recovery;
  }
  settle_renames(*conn, *journal, *listed, recovery, say);
  turn.unlock();
  // Each of these renames takes the turn itself, as the retitle that was cut did.
  for (const RetitleRenames& retitle : listed->retitles) {
    recovery.retitle_renamed += finish_retitle(*conn, retitle, say);
    turn.lock();
    // Struck only after its files were handled, so an interruption before this repeats the
    // retitle. Files that could not be renamed were reported and do not keep the entry. The turn
    // is taken again because this rewrites the journal.
    forget_retitle(*journal, retitle);
    turn.unlock();
  }
  return recovery;
}

}  // namespace tunevane::catalog
