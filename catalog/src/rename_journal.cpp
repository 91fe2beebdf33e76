#include "catalog/rename_journal.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "catalog/catalog_error.hpp"
#include "catalog/library_turn.hpp"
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

bool stands(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json move_json(const FileMove& move) { return json{{"from", move.from}, {"to", move.to}}; }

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
  for (const auto& [artist, title] : r.regroup) regroup.push_back(json::array({artist, title}));
  return json{{"song_id", r.song_id},
              {"old_filepath", r.old_filepath},
              {"old_cdg_path", optional_text(r.old_cdg_path)},
              {"audio", move_json(r.audio)},
              {"graphics", r.graphics ? move_json(*r.graphics) : json(nullptr)},
              {"row", row},
              {"regroup", regroup}};
}

// nlohmann's accessors throw on a wrong shape; the reader turns that into an error.
std::optional<std::string> read_optional(const json& j, const char* key) {
  const json& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

FileMove read_move(const json& j) { return FileMove{j.at("from").get<std::string>(), j.at("to").get<std::string>()}; }

RenameInFlight read_entry(const json& j) {
  RenameInFlight r;
  r.song_id = j.at("song_id").get<SongId>();
  r.old_filepath = j.at("old_filepath").get<std::string>();
  r.old_cdg_path = read_optional(j, "old_cdg_path");
  r.audio = read_move(j.at("audio"));
  if (!j.at("graphics").is_null()) r.graphics = read_move(j.at("graphics"));
  const json& row = j.at("row");
  r.row.filepath = row.at("filepath").get<std::string>();
  r.row.filename = row.at("filename").get<std::string>();
  r.row.cdg_path = read_optional(row, "cdg_path");
  r.row.search_norm = row.at("search_norm").get<std::string>();
  if (row.contains("parsed")) {
    const json& p = row.at("parsed");
    r.row.parsed = ParsedColumns{p.at("artist").get<std::string>(),       p.at("title").get<std::string>(),
                                 p.at("manufacturer_code").get<std::string>(), p.at("disk_number").get<std::string>(),
                                 p.at("track_number").get<std::string>(), p.at("group_key").get<std::string>()};
  }
  for (const json& pair : j.at("regroup")) r.regroup.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return r;
}

Status write_journal(const fs::path& journal, const std::vector<RenameInFlight>& renames) {
  if (renames.empty()) {
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
      return make_error(fmt::format("cannot remove {}: {}", journal.string(), std::strerror(errno)));
    return ok_status();
  }
  json all{{"renames", json::array()}};
  for (const RenameInFlight& r : renames) all["renames"].push_back(entry_json(r));
  std::string text;
  try {
    text = all.dump(1) + "\n";
  } catch (const json::exception&) {
    // Only a path that is no UTF-8 gets here.
    return make_error("a path of the song cannot be written down");
  }
  return write_file_atomically(journal, text);
}

// The journal renamed beside itself, never over an earlier one.
void set_aside(const fs::path& journal, const std::string& why, const std::function<void(std::string_view)>& say) {
  for (int n = 0; n < 100; ++n) {
    fs::path aside = journal;
    aside += n == 0 ? ".unreadable" : fmt::format(".unreadable.{}", n);
    MoveOutcome moved = rename_no_replace(journal, aside);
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

enum class Settled { Finished, TakenBack, Dropped, Left };

Settled finish(Connection& conn, const RenameInFlight& r, const std::function<void(std::string_view)>& say) {
  RenamedRow row = r.row;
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
  if (!*written) {
    Result<std::optional<Song>> song = get_song_by_id(conn, r.song_id);
    if (!song.ok()) return Settled::Left;
    if (!*song || (*song)->filepath != r.row.filepath) {
      say(fmt::format("The interrupted rename of song {} found its row changed; the row was left as it is",
                      r.song_id));
      return Settled::Dropped;
    }
  }
  for (const auto& [artist, title] : r.regroup) {
    if (Status st = regroup_keys_tx(conn, artist, title); !st.ok())
      say(fmt::format("The version groups of {} - {} could not be rebuilt: {}", artist, title, st.error()));
  }
  return Settled::Finished;
}

Settled take_back(const RenameInFlight& r, const std::function<void(std::string_view)>& say) {
  if (r.graphics && stands(r.graphics->to) && !stands(r.graphics->from)) {
    MoveOutcome moved = rename_no_replace(r.graphics->to, r.graphics->from);
    if (!moved.ok()) {
      say(fmt::format("The graphics file {} could not return to {}: {}", r.graphics->to, r.graphics->from,
                      moved.error));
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
  say(fmt::format("The interrupted rename of song {} found {}; its files were left as they are", r.song_id,
                  at_new ? fmt::format("files at both {} and {}", r.audio.from, r.audio.to)
                         : fmt::format("neither {} nor {}", r.audio.from, r.audio.to)));
  return Settled::Dropped;
}

}  // namespace

std::optional<fs::path> rename_journal_for(const std::string& db_path) {
  if (db_path.empty() || db_path == ":memory:" || db_path.starts_with("file:")) return std::nullopt;
  return fs::path(db_path).parent_path() / kRenameJournalFileName;
}

std::optional<fs::path> rename_journal_for(Connection& conn) {
  const char* name = conn.handle() ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
  if (!name || *name == '\0') return std::nullopt;
  return rename_journal_for(std::string(name));
}

Result<std::vector<RenameInFlight>> read_rename_journal(const fs::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  if (!in) {
    if (!stands(journal.string())) return std::vector<RenameInFlight>{};
    return make_error(fmt::format("cannot open {}", journal.string()));
  }
  std::stringstream text;
  text << in.rdbuf();
  TRY_ASSIGN(JsonValue doc, read_json(text.str()));
  std::vector<RenameInFlight> renames;
  try {
    for (const json& entry : doc.at("renames")) renames.push_back(read_entry(entry));
  } catch (const json::exception& e) {
    return make_error(fmt::format("not a rename journal: {}", e.what()));
  }
  return renames;
}

Status journal_rename(const fs::path& journal, const RenameInFlight& rename) {
  Result<std::vector<RenameInFlight>> listed = read_rename_journal(journal);
  if (!listed.ok()) return make_error(fmt::format("the rename journal {} cannot be read: {}", journal.string(), listed.error()));
  listed->push_back(rename);
  if (Status st = write_journal(journal, *listed); !st.ok())
    return make_error(fmt::format("the rename cannot be written down first: {}", st.error()));
  return ok_status();
}

void forget_rename(const fs::path& journal, const RenameInFlight& rename) {
  Result<std::vector<RenameInFlight>> listed = read_rename_journal(journal);
  if (!listed.ok()) return;
  std::erase(*listed, rename);
  if (Status st = write_journal(journal, *listed); !st.ok())
    log("The finished rename of song {} stays in the rename journal: {}", rename.song_id, st.error());
}

Result<bool> write_renamed_row(Connection& conn, SongId id, std::string_view old_filepath, const RenamedRow& row) {
  if (const auto& p = row.parsed) {
    DB_TRY_ASSIGN(Statement update,
                  conn.prepare("UPDATE songs SET filepath = ?, filename = ?, cdg_path = ?, search_norm = ?, artist = ?, "
                               "title = ?, manufacturer_code = ?, disk_number = ?, track_number = ?, group_key = ? "
                               "WHERE id = ? AND filepath = ?"));
    update.bind_all(row.filepath, row.filename, row.cdg_path, row.search_norm, p->artist, p->title,
                    p->manufacturer_code, p->disk_number, p->track_number, p->group_key, id, old_filepath);
    DB_TRY(update.run());
  } else {
    DB_TRY_ASSIGN(Statement update, conn.prepare("UPDATE songs SET filepath = ?, filename = ?, cdg_path = ?, "
                                                 "search_norm = ? WHERE id = ? AND filepath = ?"));
    update.bind_all(row.filepath, row.filename, row.cdg_path, row.search_norm, id, old_filepath);
    DB_TRY(update.run());
  }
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
  std::unique_lock turn = take_library_turn();
  Result<std::vector<RenameInFlight>> listed = read_rename_journal(*journal);
  if (!listed.ok()) {
    set_aside(*journal, listed.error(), say);
    return recovery;
  }
  if (listed->empty()) return recovery;
  Result<Connection> conn = Connection::open(db_path);
  if (!conn.ok()) {
    say(fmt::format("The interrupted renames wait for the next start: {}", conn.error()));
    recovery.left = listed->size();
    return recovery;
  }
  std::vector<RenameInFlight> left;
  for (const RenameInFlight& r : *listed) {
    switch (settle(*conn, r, say)) {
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
        left.push_back(r);
        break;
    }
  }
  if (Status st = write_journal(*journal, left); !st.ok()) say(fmt::format("The rename journal stays: {}", st.error()));
  return recovery;
}

}  // namespace tunevane::catalog
