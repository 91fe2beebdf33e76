/*
 * Reads, checks and writes the two lists stored for each gig as JSON text in the settings table:
 * the blocked songs by artist and title, and a cached copy that adds catalog ids. The blocked list
 * is the source, so damage there is an error, while a damaged cache can be made again by querying
 * the catalog. Both lists finally merge into one map from song key to label. The functions take no
 * lock themselves; the gig commands call them with the database lock held.
 */
#include "host-app/show/gig_blocklist.hpp"

#include <fmt/format.h>

#include "catalog/library_settings.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "host-app/app_settings.hpp"

namespace tunevane::app {
namespace {

// The field of an entry in either of its forms: the object's member, or the array's
// element at `index`.
Result<const JsonValue*> entry_field(const JsonValue& entry, std::string_view key, size_t index, size_t width) {
  if (entry.is_object()) {
    const JsonValue* v = json_member(entry, key);
    if (!v) return Error{fmt::format("missing field `{}`", key)};
    return v;
  }
  if (entry.is_array()) {
    // The exact length also keeps `index` in range, since callers pass an index below `width`. For
    // a blocked song, ["A", "B"] reads as artist A and title B; a third element is refused.
    if (entry.size() != width) return Error{fmt::format("invalid length {}, expected {} elements", entry.size(), width)};
    return &entry[index];
  }
  return Error{fmt::format("wrong type: expected an object or an array, got {}", json_kind(entry))};
}

Result<std::string> text_field(const JsonValue& entry, std::string_view key, size_t index, size_t width) {
  TRY_ASSIGN(const JsonValue* v, entry_field(entry, key, index, width));
  return json_string(*v, key);
}

// One bad entry fails the whole list, so no caller works with part of it. For a second object
// without a title the error begins "element 1: missing field `title`", counting from 0.
template <typename Entry, typename ReadOne>
Result<std::vector<Entry>> read_entries(std::string_view text, ReadOne read_one) {
  TRY_ASSIGN(JsonValue doc, read_json(text));
  if (!doc.is_array()) return Error{fmt::format("wrong type: expected an array, got {}", json_kind(doc))};
  std::vector<Entry> out;
  out.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    Result<Entry> entry = read_one(doc[i]);
    if (!entry.ok()) return Error{fmt::format("element {}: {}", i, entry.error())};
    out.push_back(std::move(entry).value());
  }
  return out;
}

Result<BlockedSongEntry> read_blocked(const JsonValue& v) {
  TRY_ASSIGN(std::string artist, text_field(v, "artist", 0, 2));
  TRY_ASSIGN(std::string title, text_field(v, "title", 1, 2));
  return BlockedSongEntry{std::move(artist), std::move(title)};
}

Result<CachedBlockedSong> read_cached(const JsonValue& v) {
  TRY_ASSIGN(const JsonValue* id, entry_field(v, "id", 0, 3));
  TRY_ASSIGN(int64_t number, json_integer<int64_t>(*id, "id"));
  TRY_ASSIGN(std::string artist, text_field(v, "artist", 1, 3));
  TRY_ASSIGN(std::string title, text_field(v, "title", 2, 3));
  return CachedBlockedSong{number, std::move(artist), std::move(title)};
}

Result<std::optional<std::string>> stored_text(catalog::Connection& conn, std::string_view setting_key) {
  // Reading from a database that has no settings table yet would fail; with the table made first,
  // it simply finds no value.
  if (Status made = catalog::ensure_app_settings_table(conn); !made.ok()) return std::move(made).take_error();
  return read_setting(conn, setting_key);
}

// A later call with the same song key replaces the label, so the order of calls decides which
// spelling is shown.
void insert_label(std::map<std::string, std::string>& map, const std::string& artist, const std::string& title) {
  map.insert_or_assign(song_key(artist, title), trim(artist) + " - " + trim(title));
}

}  // namespace

// No id, an empty id and one made only of blanks all give "default"; " gig7 " gives "gig7". Every
// settings key is built from this result, so the same gig always finds its lists.
std::string gig_key(const std::optional<std::string>& gig_id) {
  std::string key = gig_id ? trim(*gig_id) : std::string();
  return key.empty() ? std::string("default") : key;
}

std::string blocklist_setting_key(std::string_view gig) { return fmt::format("gig_blocklist:{}", gig); }
std::string blocklist_cache_setting_key(std::string_view gig) { return fmt::format("gig_blocklist_cache:{}", gig); }

// Nothing stored means nothing blocked, but unreadable text or an entry with a blank artist or
// title is an error. `set_active_gig` relies on that to stop before it switches gigs.
Result<std::vector<BlockedSongEntry>> load_gig_blocklist(catalog::Connection& conn, std::string_view setting_key) {
  TRY_ASSIGN(std::optional<std::string> text, stored_text(conn, setting_key));
  if (!text) return std::vector<BlockedSongEntry>{};
  Result<std::vector<BlockedSongEntry>> entries = read_entries<BlockedSongEntry>(*text, read_blocked);
  if (!entries.ok()) return Error{"Corrupt blocklist entry: " + entries.error()};
  for (const BlockedSongEntry& e : *entries)
    if (trim_view(e.artist).empty() || trim_view(e.title).empty())
      return Error{"A blocked song needs both artist and title"};
  return entries;
}

// Three outcomes to keep apart: an error when the database fails, an empty optional when the
// stored text cannot be parsed, and a list otherwise. A cache never stored is an empty list, so it
// does not cause a rebuild.
Result<std::optional<std::vector<CachedBlockedSong>>> read_gig_blocklist_cache(catalog::Connection& conn,
                                                                               std::string_view setting_key) {
  TRY_ASSIGN(std::optional<std::string> text, stored_text(conn, setting_key));
  if (!text) return std::optional(std::vector<CachedBlockedSong>{});
  Result<std::vector<CachedBlockedSong>> entries = read_entries<CachedBlockedSong>(*text, read_cached);
  if (!entries.ok()) return std::optional<std::vector<CachedBlockedSong>>();
  return std::optional(std::move(entries).value());
}

// Treats an unreadable cache as empty, which suits showing it. Code that decides what is blocked
// uses `load_or_rebuild_gig_blocklist_cache` instead.
Result<std::vector<CachedBlockedSong>> load_gig_blocklist_cache(catalog::Connection& conn,
                                                                std::string_view setting_key) {
  TRY_ASSIGN(std::optional<std::vector<CachedBlockedSong>> cached, read_gig_blocklist_cache(conn, setting_key));
  return cached ? std::move(*cached) : std::vector<CachedBlockedSong>{};
}

Result<std::vector<CachedBlockedSong>> rebuild_gig_blocklist_cache(catalog::Connection& conn,
                                                                   const std::vector<BlockedSongEntry>& blocked) {
  TRY_ASSIGN(catalog::Statement stmt, conn.prepare(kSongIdsByMetaSql));
  std::vector<CachedBlockedSong> out;
  for (const BlockedSongEntry& e : blocked) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    stmt.reset();
    stmt.bind(1, trim(e.artist)).bind(2, trim(e.title));
    for (;;) {
      TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      // Each matching catalog row adds an entry, so a song with three files yields three ids and
      // one without a match yields none. The names are the blocked list's, not the catalog's.
      out.push_back({stmt.column_int64(0), e.artist, e.title});
    }
  }
  return out;
}

Result<std::vector<CachedBlockedSong>> load_or_rebuild_gig_blocklist_cache(catalog::Connection& conn,
                                                                           std::string_view cache_key,
                                                                           const std::vector<BlockedSongEntry>& blocked,
                                                                           bool& rebuilt) {
  rebuilt = false;
  TRY_ASSIGN(std::optional<std::vector<CachedBlockedSong>> cached, read_gig_blocklist_cache(conn, cache_key));
  if (cached) return std::move(*cached);
  // An empty copy in its place would let the phones request every song the gig blocks.
  TRY_ASSIGN(std::vector<CachedBlockedSong> fresh, rebuild_gig_blocklist_cache(conn, blocked));
  // Saved before it is returned: if the write fails, the caller gets the error and `rebuilt` stays
  // false, so no rebuild is announced.
  TRY(write_setting(conn, cache_key, serialize_cached_blocked_songs(fresh)));
  rebuilt = true;
  return fresh;
}

// Writes the object form, which `read_blocked` accepts along with the array form.
std::string serialize_blocked_songs(const std::vector<BlockedSongEntry>& entries) {
  JsonWriter w(16 + entries.size() * 48);
  w.begin_array();
  for (const BlockedSongEntry& e : entries) {
    w.begin_object();
    w.key("artist").string_value(e.artist);
    w.key("title").string_value(e.title);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string serialize_cached_blocked_songs(const std::vector<CachedBlockedSong>& entries) {
  JsonWriter w(16 + entries.size() * 56);
  w.begin_array();
  for (const CachedBlockedSong& e : entries) {
    w.begin_object();
    w.key("id").int_value(e.id);
    w.key("artist").string_value(e.artist);
    w.key("title").string_value(e.title);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Cached entries go in second, so their spelling wins. Blocked "the band" / "song a" and cached
// "The Band" / "Song A" share a key and end up as "The Band - Song A". Songs found only in the
// cache are blocked too.
std::map<std::string, std::string> build_gig_blocklist_lookup(const std::vector<BlockedSongEntry>& blocked,
                                                              const std::vector<CachedBlockedSong>& cached) {
  std::map<std::string, std::string> map;
  for (const BlockedSongEntry& e : blocked) insert_label(map, e.artist, e.title);
  // One filled field is enough here, unlike in the blocked list, which needs both; only entries
  // blank in both are left out.
  for (const CachedBlockedSong& e : cached)
    if (!trim_view(e.artist).empty() || !trim_view(e.title).empty()) insert_label(map, e.artist, e.title);
  return map;
}

}  // namespace tunevane::app
