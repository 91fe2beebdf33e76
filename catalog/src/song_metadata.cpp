/*
 * Suggests artist, title and disc code from a song's file name, and writes corrected ones to its
 * row. For a suggestion the cleaned stem goes through parse_filename; if that gives no artist and
 * title together, the parsed title is split at a dash, then at commas, then behind a known library
 * artist, and the first split that works wins. The writing half changes the row and rebuilds the
 * version groups it leaves and joins, all in one transaction.
 */
#include "catalog/song_metadata.hpp"

#include <unordered_map>

#include "catalog/catalog_error.hpp"
#include "catalog/filename_parser.hpp"
#include "catalog/normalize.hpp"
#include "catalog/versions.hpp"
#include "common/text.hpp"

namespace tunevane::catalog {
namespace {

using KnownArtists = std::unordered_map<std::string, KnownArtist>;

// The spelling with the most songs owns a key, and a tie keeps the one already there: against a
// held count of 5, a count of 5 is ignored and 7 replaces it. An empty key is left out, since
// unrelated names could share it.
void insert_known(KnownArtists& known, const std::string& key, const KnownArtist& artist) {
  if (key.empty()) return;
  auto it = known.find(key);
  if (it != known.end() && it->second.count >= artist.count) return;
  known.insert_or_assign(key, artist);
}

// "Jackson, Michael" answers to "Michael Jackson" too.
std::string swapped_key(std::string_view name) {
  // The name must hold a comma, which the callers check: npos + 1 wraps to 0, and the whole name
  // would be taken twice. Only the first comma splits.
  size_t comma = name.find(',');
  std::string swapped = trim(name.substr(comma + 1));
  swapped.append(" ").append(trim(name.substr(0, comma)));
  return alnum_key(swapped);
}

// Files an artist under up to three keys, each leading to the full stored name. "Doe, Ann &
// Friends" is also found as "Ann Doe", through the part before " & ".
KnownArtists index_artists(const std::vector<KnownArtist>& artists) {
  KnownArtists known;
  for (const KnownArtist& a : artists) {
    insert_known(known, alnum_key(a.artist), a);
    if (a.artist.find(',') != std::string::npos) insert_known(known, swapped_key(a.artist), a);
    size_t amp = a.artist.find(" & ");
    if (amp != std::string::npos) {
      std::string_view head = std::string_view(a.artist).substr(0, amp);
      if (head.find(',') != std::string_view::npos) insert_known(known, swapped_key(head), a);
    }
  }
  return known;
}

// `repair` is set by underscores, tags and long numbers, but not by a removed copy suffix; it is
// handed on to the helpers that shape the suggested words.
struct CleanedStem {
  std::string text;
  bool repair = false;
  bool tagged = false;  // a karaoke tag or a long number went
};

// Underscores turn into spaces before the patterns run, so the patterns see the name as separate
// words. A name without a dot is taken whole.
CleanedStem clean_stem(std::string_view filename) {
  const FilenamePatterns& re = filename_patterns();
  size_t dot = filename.rfind('.');
  std::string stem(dot == std::string_view::npos ? filename : filename.substr(0, dot));
  CleanedStem out;
  out.repair = stem.find('_') != std::string::npos;
  for (char& c : stem)
    if (c == '_') c = ' ';
  stem = re.COPY_SUFFIX_RE.remove_first(stem);
  if (re.KARAOKE_TAG_RE.is_match(stem)) {
    std::string replaced;
    std::string_view rest = stem;
    // Each tag leaves a space behind so that the words around it do not run together. `rest`
    // points into `stem`, which therefore may be replaced only after the loop.
    while (auto m = re.KARAOKE_TAG_RE.find(rest)) {
      replaced.append(rest.substr(0, m->begin())).append(" ");
      rest.remove_prefix(m->end());
    }
    replaced.append(rest);
    stem = std::move(replaced);
    out.repair = out.tagged = true;
  }
  if (re.LONG_NUMBER_SUFFIX_RE.is_match(stem)) {
    stem = re.LONG_NUMBER_SUFFIX_RE.remove_first(stem);
    out.repair = out.tagged = true;
  }
  out.text = collapse_whitespace(stem);
  return out;
}

// Reads the first two pieces as a "Last, First" artist and the others as the title: "A,B,C,D"
// gives "A, B" and "C, D". Fewer than three pieces, or an empty one, gives no suggestion.
std::optional<SuggestionParts> by_commas(bool repair, std::string_view title, std::string_view code) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = title.find(',', start);
    pieces.push_back(title.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  for (std::string_view p : pieces)
    if (p.empty()) return std::nullopt;
  std::string artist = std::string(pieces[0]) + ", " + std::string(pieces[1]);
  std::string rest;
  for (size_t i = 2; i < pieces.size(); ++i) {
    if (i > 2) rest += ", ";
    rest.append(pieces[i]);
  }
  return suggestion_words(repair, artist, rest, code, "separator");
}

std::optional<SuggestionParts> by_known_artist(bool repair, std::string_view title, const std::string& code,
                                               const KnownArtists& known) {
  std::vector<std::string_view> words = split_words(title);
  if (words.size() < 2) return std::nullopt;
  // Longest prefix first, so a longer artist name wins over a shorter one it starts with. At least
  // one word is left for the title and at most eight are tried: five words try 4, 3, 2, 1.
  for (size_t k = std::min<size_t>(words.size() - 1, 8); k >= 1; --k) {
    std::string prefix;
    for (size_t i = 0; i < k; ++i) {
      if (i) prefix.push_back(' ');
      prefix.append(words[i]);
    }
    std::string key = alnum_key(prefix);
    auto it = key.empty() ? known.end() : known.find(key);
    if (it == known.end()) continue;
    std::string rest;
    for (size_t i = k; i < words.size(); ++i) {
      if (i > k) rest.push_back(' ');
      rest.append(words[i]);
    }
    // The artist is given in the library's spelling, not the file name's.
    return SuggestionParts{it->second.artist, suggestion_word_match(repair, rest), code, "known-artist"};
  }
  return std::nullopt;
}

// One entry per stored spelling with its number of songs, the count insert_known compares. Artists
// of nothing but spaces are left out.
Result<std::vector<KnownArtist>> library_artists(Connection& conn) {
  DB_TRY_ASSIGN(Statement stmt,
                conn.prepare("SELECT artist, COUNT(*) FROM songs WHERE TRIM(artist) != '' GROUP BY artist"));
  std::vector<KnownArtist> out;
  for (;;) {
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return out;
    out.push_back({stmt.column_text(0), stmt.column_int64(1)});
  }
}

}  // namespace

SuggestionParts suggest_from_file_name(std::string_view filename, const std::vector<KnownArtist>& artists) {
  CleanedStem stem = clean_stem(filename);
  // clean_stem took the extension off, so one is put back; this also keeps a dot inside the stem
  // from being the last one.
  ParsedFilename parsed = parse_filename(stem.text + ".zip");
  std::string code = parsed.manufacturer_code;
  // A code found in the name wins; the fallback needs a removed tag or long number.
  if (code.empty() && stem.tagged) code = "KV";
  const bool repair = stem.repair;
  if (!parsed.artist.empty() && !parsed.title.empty())
    return suggestion_words(repair, parsed.artist, parsed.title, code, "parsed");
  // Only the first dash is tried, and both sides need text; otherwise the later steps get the
  // whole title.
  if (auto m = filename_patterns().DASH_SEPARATOR_RE.find(parsed.title)) {
    std::string_view left = std::string_view(parsed.title).substr(0, m->begin());
    std::string_view right = std::string_view(parsed.title).substr(m->end());
    if (!trim_view(left).empty() && !trim_view(right).empty())
      return suggestion_words(repair, left, right, code, "separator");
  }
  if (auto s = by_commas(repair, parsed.title, code)) return *s;
  // The index is built only here, so names settled earlier do not pay for it.
  if (auto s = by_known_artist(repair, parsed.title, code, index_artists(artists))) return *s;
  return suggestion_words(repair, "", parsed.title, code, "");
}

// An unknown id is an error here, not an empty result. Each call reads the artists of the whole
// library.
Result<SuggestionParts> suggest_song_metadata(Connection& conn, SongId id) {
  std::string filename;
  {
    DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT filename FROM songs WHERE id = ?1"));
    stmt.bind(1, id);
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return database_error(kNoRowsMessage);
    filename = stmt.column_text(0);
  }
  TRY_ASSIGN(std::vector<KnownArtist> artists, library_artists(conn));
  return suggest_from_file_name(filename, artists);
}

nlohmann::ordered_json suggestion_json(const SuggestionParts& s) {
  nlohmann::ordered_json out;
  out["artist"] = s.artist;
  out["title"] = s.title;
  out["manufacturer_code"] = s.manufacturer_code;
  out["source"] = s.source;
  return out;
}

Status update_song_metadata(Connection& conn, SongId id, std::string_view artist_in, std::string_view title_in,
                            std::string_view code_in) {
  const std::string artist = trim(artist_in), title = trim(title_in), code = to_upper(trim(code_in));
  DB_TRY_ASSIGN(Transaction tx, Transaction::begin(conn));
  std::string filename, old_key;
  {
    // The former key has to be read before the UPDATE overwrites it; its group is rebuilt below.
    DB_TRY_ASSIGN(Statement stmt, conn.prepare("SELECT filename, group_key FROM songs WHERE id = ?"));
    stmt.bind(1, id);
    DB_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return database_error(kNoRowsMessage);
    filename = stmt.column_text(0);
    old_key = stmt.column_text(1);
  }
  const std::string key = group_key(artist, title);
  {
    // In an UPDATE, SQLite evaluates right-hand sides against the row as it was, so the CASE
    // compares the former group_key with the new one. A song that stays in its group keeps its
    // manual default, and one that changes group loses it.
    DB_TRY_ASSIGN(Statement update,
                  conn.prepare("UPDATE songs SET artist = ?1, title = ?2, manufacturer_code = ?3, search_norm = ?4, "
                               "group_key = ?5, is_manual_meta = 1, "
                               "is_manual_default = CASE WHEN group_key = ?6 THEN is_manual_default ELSE 0 END "
                               "WHERE id = ?7"));
    update.bind_all(artist, title, code, song_search_text(artist, title, filename), key, key, id);
    DB_TRY(update.run());
  }
  TRY_ASSIGN(PreferenceList prefs, read_manufacturer_prefs(conn));
  // Regrouping follows the UPDATE so that it sees the song under its new key. The former group has
  // lost a member and is rebuilt too, unless both keys are the same.
  TRY(regroup_key_internal(conn, key, prefs));
  if (old_key != key) TRY(regroup_key_internal(conn, old_key, prefs));
  return as_database(tx.commit());
}

}  // namespace tunevane::catalog
