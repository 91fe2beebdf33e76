/*
 * Gives cloud jobs their lasting numbers and file names, kept in the qb_track_meta table. Naming a
 * job cleans artist and title, finds or allots the number, cuts the parts to fit, renames the
 * package in the library, writes the row and last starts a background retitle. The rename comes
 * before the row is written, so a rename that fails leaves the stored name as it was. The package
 * lock is taken before the transaction begins and released after the commit.
 */
#include "stems/track_naming.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "catalog/schema.hpp"
#include "common/file_moves.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "stems/package_rewrite.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFileNameBytes = 255;

// The table does not itself keep `seq` unique; that rests on name_new_track choosing it inside a
// transaction. A null `saved_name` means no package file is recorded for the job.
constexpr const char* kCreateTrackMeta =
    "CREATE TABLE IF NOT EXISTS qb_track_meta (\n"
    "    job_id     TEXT PRIMARY KEY,\n"
    "    seq        INTEGER NOT NULL,\n"
    "    artist     TEXT NOT NULL,\n"
    "    title      TEXT NOT NULL,\n"
    "    saved_name TEXT\n"
    ")";

// The update leaves out `seq`, so a job that is named again keeps its first number whatever is
// bound to ?2.
constexpr const char* kUpsertTrackMeta =
    "INSERT INTO qb_track_meta (job_id, seq, artist, title, saved_name)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(job_id) DO UPDATE SET\n"
    "artist = excluded.artist,\n"
    "title = excluded.title,\n"
    "saved_name = excluded.saved_name";

// The next code point of `text` at `at`, and its length; a byte that starts no
// well-formed sequence stands for itself.
std::pair<char32_t, size_t> next_code_point(std::string_view text, size_t at) {
  // The leading bits of the first byte give the length, and each following byte adds six bits. For
  // C3 A9, C3 >> 5 is 6, so two bytes: 3, then (3 << 6) | 0x29 = 0xE9. The value 0xFFFFFFFF lies
  // outside Unicode and marks a byte taken alone. `at` must be inside the text.
  const auto b = static_cast<unsigned char>(text[at]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || at + len > text.size()) return {0xFFFFFFFF, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool dropped(char32_t cp) {
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

void strip_trailing(std::string& text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
}

// At most `bytes` of `text`, never splitting a character.
std::string cut_utf8(const std::string& text, size_t bytes) {
  // Steps back while the first byte left out is a continuation byte. Two "é" make 4 bytes; cut at
  // 3, byte 3 is a continuation, so the cut moves to 2 and one "é" stays. Blanks and full stops
  // laid bare by the cut go too, so the result may be shorter still.
  if (text.size() <= bytes) return text;
  size_t at = bytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  std::string out = text.substr(0, at);
  strip_trailing(out);
  return out;
}

// Never over another file: one that already bears the new name stays as it is.
Status rename_saved_package(const fs::path& from, const fs::path& to) {
  MoveOutcome moved = rename_no_replace(from, to);
  if (!moved.ok()) return make_error(fmt::format("Could not rename {}: {}", to_valid_utf8(from.string()), moved.error));
  return ok_status();
}

// The error_code overload does not throw; a missing or unreachable path simply answers false.
bool names_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// A blank is only noted when met and written before the next kept character, which folds runs and
// leaves none at either end. "AC/DC :  Live. " becomes "ACDC Live". Bytes that are not well-formed
// UTF-8 are copied unchanged.
std::string sanitize_name_part(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (size_t at = 0; at < text.size();) {
    auto [cp, len] = next_code_point(text, at);
    std::string_view piece = text.substr(at, len);
    at += len;
    // Tested before white space, so a tab or line break, being a control character, vanishes
    // without leaving a blank: "a\tb" becomes "ab".
    if (cp != 0xFFFFFFFF && dropped(cp)) continue;
    if (cp != 0xFFFFFFFF && is_white_space(cp)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(piece);
  }
  strip_trailing(out);
  return out;
}

// The number is padded to four digits but not limited to them: 7 gives QB-0007 and 12345 gives
// QB-12345. track_code must keep the same form.
std::string format_saved_name(int64_t seq, std::string_view artist, std::string_view title) {
  return fmt::format("QB-{:04} - {} - {}", seq, artist, title);
}

std::string package_file_name(int64_t seq, std::string_view artist, std::string_view title) {
  return format_saved_name(seq, artist, title) + ".zip";
}

std::string track_code(int64_t seq) { return fmt::format("QB-{:04}", seq); }

std::pair<std::string, std::string> fit_name_parts(int64_t seq, std::string artist, std::string title) {
  // Measured with empty parts, so it covers the number, the separators and ".zip": 17 bytes for
  // QB-0007, which leaves 238 for both parts.
  const size_t fixed = package_file_name(seq, "", "").size();
  if (fixed + artist.size() + title.size() <= kMaxFileNameBytes) return {std::move(artist), std::move(title)};
  const size_t room = kMaxFileNameBytes - fixed;
  // Each part keeps half the room; a part shorter than its half lends the rest.
  size_t artist_room = room / 2;
  // With 238 bytes of room, an artist of 200 and a title of 50, the title needs less than its 119,
  // so the artist gets 188.
  if (title.size() < room - artist_room) artist_room = room - title.size();
  std::string a = cut_utf8(artist, artist_room);
  // Counts from what the artist really took, so a short artist lends its rest to the title.
  std::string t = cut_utf8(title, room - a.size());
  return {std::move(a), std::move(t)};
}

Status ensure_track_meta_table(catalog::Connection& conn) { return conn.exec(kCreateTrackMeta); }

// Creates the table first, so a database that never held a track answers "no row" rather than an
// error.
Result<std::optional<TrackRow>> read_track_row(catalog::Connection& conn, std::string_view job_id) {
  TRY(ensure_track_meta_table(conn));
  TRY_ASSIGN(catalog::Statement stmt,
             conn.prepare("SELECT seq, artist, title, saved_name FROM qb_track_meta WHERE job_id = ?1"));
  stmt.bind(1, job_id);
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<TrackRow>();
  return std::optional<TrackRow>(
      TrackRow{stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2), stmt.column_optional_text(3)});
}

Result<nlohmann::json> name_new_track(const NamingContext& ctx, const std::string& job_id, std::string_view artist_in,
                                      std::string_view title_in, DbState& db, LibraryWatcherState& watcher) {
  std::string artist = sanitize_name_part(artist_in);
  std::string title = sanitize_name_part(title_in);
  // Checked after cleaning, since a title such as "..." is empty only then.
  if (artist.empty() || title.empty()) return make_error("Artist and title are both required");
  const std::string db_path = copy_db_path(db);
  const std::optional<std::string> root = current_library_root(watcher, db);
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY(ensure_track_meta_table(conn));

  // The package is renamed under its job's lock, so no download or retitle of the same
  // file runs meanwhile; the number is read and the row written in one transaction, so
  // two jobs named at once never share a number.
  std::shared_ptr<std::mutex> held = package_lock(job_id);
  std::unique_lock package(*held);
  TRY_ASSIGN(catalog::Transaction tx, catalog::Transaction::begin(conn, true));
  TRY_ASSIGN(std::optional<TrackRow> row, read_track_row(conn, job_id));
  int64_t seq = 0;
  std::optional<std::string> saved_name;
  if (row) {
    seq = row->seq;
    saved_name = row->saved_name;
  } else {
    // The highest number plus one, so gaps are not filled: after 1, 2 and 5 comes 6. An empty
    // table gives 1.
    TRY_ASSIGN(std::optional<int64_t> next, conn.query_int64("SELECT COALESCE(MAX(seq), 0) + 1 FROM qb_track_meta"));
    seq = next.value_or(1);
  }
  std::tie(artist, title) = fit_name_parts(seq, std::move(artist), std::move(title));
  const std::string name = format_saved_name(seq, artist, title);
  std::optional<fs::path> retitle_path;
  // Without a recorded file name or a library folder there is nothing to rename, and `saved_name`
  // is written back as it was read.
  if (saved_name && root) {
    const std::string file = name + ".zip";
    const fs::path folder = fs::path(*root) / kLibraryStemFolder;
    const fs::path old_path = folder / *saved_name;
    const fs::path new_path = folder / file;
    // If the old file is gone, the earlier name stays recorded, although artist and title change.
    if (*saved_name != file && names_file(old_path)) {
      TRY(rename_saved_package(old_path, new_path));
      saved_name = file;
    }
    // Tested even when no rename was needed, so a package that already bears this name is retitled
    // as well.
    if (names_file(new_path)) retitle_path = new_path;
  }
  TRY_ASSIGN(catalog::Statement upsert, conn.prepare(kUpsertTrackMeta));
  upsert.bind(1, job_id).bind(2, seq).bind(3, artist).bind(4, title).bind(5, saved_name);
  TRY(upsert.run());
  TRY(tx.commit());
  package.unlock();

  // The lock has to be free by now: a retitle of the same package needs it, and `detach` may run
  // the work on this very thread.
  if (retitle_path) {
    Result<std::string> key = read_api_key(ctx.secrets, ctx.service);
    // The naming is already committed, so a missing key only skips the retitle and does not fail
    // the call.
    if (key.ok()) {
      RetitleRequest request{*key, *retitle_path, artist, title, track_code(seq), job_id};
      // Copied because `ctx` holds only a reference and the detached work can outlive this call.
      StemService service = ctx.service;
      ctx.detach([service, request, events = ctx.events]() mutable {
        retitle_in_background(service, std::move(request), "Quillbox retitle after rename failed", events);
      });
    }
  }
  return nlohmann::json{{"seq", seq}, {"name", name}};
}

Result<nlohmann::json> track_meta(const std::string& db_path) {
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(db_path));
  TRY(ensure_track_meta_table(conn));
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare("SELECT job_id, seq, artist, title FROM qb_track_meta"));
  // Starts as an object so that an empty table answers {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    out[stmt.column_text(0)] = {{"seq", stmt.column_int64(1)}, {"artist", stmt.column_text(2)},
                                {"title", stmt.column_text(3)}};
  }
  return out;
}

}  // namespace tunevane::app
