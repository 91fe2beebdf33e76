// The break-music library on real folders: which files are tracks, the search with its
// order and cap, the rule that keeps it apart from the karaoke library, the scan's
// reuse of a parse, tempo and key from a real catalog file, and the folder listing with
// its confinement to the library.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "catalog/break_folder.hpp"
#include "catalog/break_tracks.hpp"
#include "catalog/dj_library_store.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::vector<std::string> paths_of(const std::vector<BreakTrack>& tracks) {
  std::vector<std::string> out;
  for (const BreakTrack& t : tracks) out.push_back(t.filepath);
  return out;
}

// A track without an artist reads " / Title", so the expected lists show the missing part.
std::vector<std::string> names_of(const std::vector<BreakTrack>& tracks) {
  std::vector<std::string> out;
  for (const BreakTrack& t : tracks) out.push_back(t.artist + " / " + t.title);
  return out;
}

// The sink captures this object by pointer, so the object must outlive every use of the sink.
// Tests read `lines` without the lock once the call under test has returned.
struct Diagnostics {
  std::mutex mutex;
  std::vector<std::string> lines;
  DiagnosticSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
};

TEST(BreakTrackName, ArtistAndTitleComeFromTheStem) {
  struct Case {
    const char* stem;
    const char* artist;
    const char* title;
  };
  // The first " - " splits the stem, so "A - B - C" keeps "B - C" as title, while "A-B" has no
  // separator and is all title. Underscores count as spaces, runs of white space shrink to one,
  // and a byte that is not valid UTF-8 is replaced, not dropped.
  const Case cases[] = {
      {"Artist_Name_-_Song Title", "Artist Name", "Song Title"},
      {"  Intro   Loop ", "", "Intro Loop"},
      {"A - B - C", "A", "B - C"},
      {"Solo - ", "Solo", ""},
      {"\xe2\x80\x83Nina\xc2\xa0\xc2\xa0Simone - Feeling\tGood", "Nina Simone", "Feeling Good"},
      {"Bad\xff - Bytes", "Bad\xef\xbf\xbd", "Bytes"},
      {"A-B", "", "A-B"},
  };
  for (const Case& c : cases) {
    auto [artist, title] = parse_break_track_name(c.stem);
    EXPECT_EQ(artist, c.artist) << c.stem;
    EXPECT_EQ(title, c.title) << c.stem;
  }
}

TEST(BreakTrackFormat, OnlyTheFiveAudioExtensionsInAnyCase) {
  // An empty optional means that the file is not a track. Only the last extension counts, so
  // "song.flac.bak" fails; ".mp3" is a bare dot name without a stem, and "mp3" has no dot at all.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Intro.MP3", "MP3"},  {"a.wav", "WAV"},      {"a.M4a", "M4A"}, {"a.ogg", "OGG"},
      {"a.Flac", "FLAC"},    {"notes.txt", {}},     {".mp3", {}},     {"song.flac.bak", {}},
      {"mp3", {}},           {"..", {}},            {"a.mp4", {}},    {"x.mp\xff", {}},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(break_audio_format(name), format) << name;
}

// The root_ initialiser uses dir_, so dir_ has to be declared first. Nothing is created at root_
// until a test writes there.
class BreakLibrary : public ::testing::Test {
 protected:
  fs::path touch(const std::string& rel, const std::string& content = "x") {
    write_file(root_ / rel, content);
    return root_ / rel;
  }

  TempDir dir_{"tunevane-breaks"};
  fs::path root_ = dir_ / "Breaks";
};

TEST_F(BreakLibrary, TheSearchFindsAudioFilesBelowTheFolderButNoLinks) {
  touch("Intro.MP3");
  touch("notes.txt");
  touch(".mp3");
  touch("song.flac.bak");
  touch(".old/Hidden - Gem.ogg");
  touch("deep/er/Deep - Cut.wav");
  // Both links lead to a real track outside the library, so following either the linked file or
  // the linked folder would add "Outside - Track" to the result.
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere/Outside - Track.mp3", "x");
  fs::create_symlink(dir_ / "elsewhere/Outside - Track.mp3", root_ / "link.mp3");
  fs::create_symlink(dir_ / "elsewhere", root_ / "linked-folder");

  const std::string folder = root_.string();
  std::vector<BreakTrack> found = find_break_tracks(folder, "");
  // The track without an artist sorts first, then Deep, then Hidden. A folder with a leading dot
  // is searched, although the file named just ".mp3" is no track.
  EXPECT_EQ(paths_of(found), (std::vector<std::string>{folder + "/Intro.MP3", folder + "/deep/er/Deep - Cut.wav",
                                                       folder + "/.old/Hidden - Gem.ogg"}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (BreakTrack{folder + "/Intro.MP3", "", "Intro", "MP3", {}, {}}));
  EXPECT_EQ(found[2].format, "OGG");
}

TEST_F(BreakLibrary, TheQueryMatchesArtistTitleOrFileNameAndTheOrderIsByArtistThenTitle) {
  // The copy in b is written before the one in a, so creation order cannot pass for the path order
  // expected at the end.
  touch("b/Zed - Love Song.mp3");
  touch("a/Zed - Love Song.mp3");
  touch("abba - waterloo.flac");
  touch("ABBA - Dancing Queen.wav");
  touch("Loop.ogg");
  const std::string folder = root_.string();

  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  // A query of blanks matches everything, and blanks around a word are ignored. ".ogg" with its
  // dot can only match through the file name. Placing "abba" before "Zed" shows that sorting
  // ignores case, as plain byte order would put the capital Z first.
  const Case cases[] = {
      {"   ", {" / Loop", "ABBA / Dancing Queen", "abba / waterloo", "Zed / Love Song", "Zed / Love Song"}},
      {"LOVE", {"Zed / Love Song", "Zed / Love Song"}},
      {" Love ", {"Zed / Love Song", "Zed / Love Song"}},
      {"mp3", {"Zed / Love Song", "Zed / Love Song"}},
      {".ogg", {" / Loop"}},
      {"abba", {"ABBA / Dancing Queen", "abba / waterloo"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names_of(find_break_tracks(folder, c.query)), c.names) << c.query;
  // Equal artist and title keep the path order.
  EXPECT_EQ(paths_of(find_break_tracks(folder, "love")),
            (std::vector<std::string>{folder + "/a/Zed - Love Song.mp3", folder + "/b/Zed - Love Song.mp3"}));
}

TEST_F(BreakLibrary, TheSearchAnswersAtMostTwentyFiveAndDropsWhatSortsLast) {
  for (int i = 0; i < 25; ++i) touch(fmt::format("Artist {:02} - Track.mp3", i));
  const std::string folder = root_.string();
  EXPECT_EQ(find_break_tracks(folder, "track").size(), 25u);
  // This is the 26th match and sorts first, so Artist 24 has to fall out and Artist 23 becomes the
  // last. A cap applied before sorting could lose the newcomer instead.
  touch("Aardvark - Track.mp3");
  std::vector<BreakTrack> found = find_break_tracks(folder, "track");
  ASSERT_EQ(found.size(), 25u);
  EXPECT_EQ(found.front().artist, "Aardvark");
  EXPECT_EQ(found.back().artist, "Artist 23");
}

TEST_F(BreakLibrary, AChangedFolderIsParsedAgainAndTheFolderTextIsKeptAsGiven) {
  const fs::path a = touch("a.mp3", "12");
  const std::string folder = root_.string();
  ASSERT_EQ(scan_break_tracks(folder).size(), 1u);
  EXPECT_EQ(scan_break_tracks(folder)[0].file_size, 2u);
  // The new content has another length, so an answer from the old parse would show as 2 bytes, not
  // 5.
  write_file(a, "12345");
  touch("b.mp3");
  std::vector<ScannedSong> again = scan_break_tracks(folder);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].file_size, 5u);
  EXPECT_EQ(again[0].filename, "a.mp3");
  EXPECT_EQ(again[0].format, "MP3");
  EXPECT_EQ(again[0].manufacturer_code, "");
  EXPECT_EQ(again[0].cdg_path, std::nullopt);
  // Leaves b.mp3 as the only track, which is why the checks below can read index 0.
  fs::remove(a);
  EXPECT_EQ(scan_break_tracks(folder).size(), 1u);

  // The same folder written differently shares the cache but answers in its own text.
  EXPECT_EQ(scan_break_tracks(folder + "/")[0].filepath, folder + "/b.mp3");
  // A link given as the library folder itself is followed, unlike links found below it, and the
  // paths keep the link's text instead of the resolved folder.
  fs::create_symlink(root_, dir_ / "via-link");
  EXPECT_EQ(scan_break_tracks((dir_ / "via-link").string())[0].filepath, (dir_ / "via-link/b.mp3").string());
}

TEST_F(BreakLibrary, AMissingFolderGivesNothingAndOneDiagnosticLine) {
  Diagnostics diagnostics;
  EXPECT_TRUE(find_break_tracks((dir_ / "absent").string(), "", diagnostics.sink()).empty());
  ASSERT_EQ(diagnostics.lines.size(), 1u);
  // Only the fixed start of the message and the folder name are checked; the remaining text may
  // differ between systems.
  EXPECT_TRUE(diagnostics.lines[0].starts_with("Break tracks: directory walk failed during the break-track scan: "))
      << diagnostics.lines[0];
  EXPECT_NE(diagnostics.lines[0].find("absent"), std::string::npos);
}

TEST_F(BreakLibrary, TempoAndKeyComeFromTheAnalysisCacheWhateverItsFreshness) {
  testing::TestCatalog db;
  // ASSERT_TRUE returns only from the function it stands in, here the lambda, so a failed save
  // marks the test as failed but does not stop it.
  auto analysed = [&](const std::string& path, std::optional<double> bpm, std::optional<std::string> key) {
    TrackAnalysis row;
    row.filepath = path;
    row.file_size = 999;  // stale for the real file
    row.analysis_version = 1;
    row.duration_secs = 30;
    row.bpm = bpm;
    row.key_camelot = std::move(key);
    row.waveform_blob = {2, 1, 0, 0, 0, 9, 4};
    Status saved = save_track_analysis(db.conn, row);
    ASSERT_TRUE(saved.ok()) << saved.error();
  };
  const std::string both = touch("A - Both.mp3").string(), tempo = touch("B - Tempo.mp3").string();
  touch("C - None.mp3");
  analysed(both, 124.5, "8A");
  analysed(tempo, 120, std::nullopt);
  // The search itself leaves tempo and key unset. They are attached in a second step by file path,
  // even though the stored size of 999 does not match the one-byte files.
  std::vector<BreakTrack> found = find_break_tracks(root_.string(), "");
  attach_break_track_analysis(found, db.conn);

  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const BreakTrack& t : found) answer.push_back(break_track_json(t));
  const std::string folder = root_.string();
  // Comparing the whole text also fixes the order of the fields, the form 120.0 for a whole
  // number, and null for a missing value where the field could have been left out.
  EXPECT_EQ(answer.dump(),
            "[{\"filepath\":\"" + folder + "/A - Both.mp3\",\"artist\":\"A\",\"title\":\"Both\",\"format\":\"MP3\","
            "\"bpm\":124.5,\"key_camelot\":\"8A\"},"
            "{\"filepath\":\"" + folder + "/B - Tempo.mp3\",\"artist\":\"B\",\"title\":\"Tempo\",\"format\":\"MP3\","
            "\"bpm\":120.0,\"key_camelot\":null},"
            "{\"filepath\":\"" + folder + "/C - None.mp3\",\"artist\":\"C\",\"title\":\"None\",\"format\":\"MP3\","
            "\"bpm\":null,\"key_camelot\":null}]");
}

TEST_F(BreakLibrary, TheBreakFolderMustLieApartFromTheKaraokeLibrary) {
  const fs::path music = dir_ / "music";
  fs::create_directories(music / "karaoke/inner");
  fs::create_directories(music / "karaoke-breaks");
  fs::create_directories(music / "karaoke2");
  fs::create_symlink(music / "karaoke", dir_ / "karaoke-link");
  const std::string karaoke = (music / "karaoke").string();
  // The message quotes both folders as they were passed in, with any trailing slash or link, not
  // in resolved form.
  const auto refusal = [](const std::string& breaks, const std::string& lib) {
    return "\"" + breaks + "\" overlaps your karaoke library (\"" + lib +
           "\"). Break music must live in its own folder — karaoke tracks are not filler tracks.";
  };

  struct Case {
    std::string breaks;
    std::optional<std::string> karaoke;
    bool overlaps;
  };
  // The rule works in both directions: the break folder may neither lie inside the karaoke library
  // nor contain it. Links are resolved, and a folder that does not exist yet is judged by where it
  // would be. "karaoke-breaks" and "karaoke2" merely begin with the same text, so a plain prefix
  // test would refuse them wrongly.
  const Case cases[] = {
      {karaoke, karaoke, true},
      {karaoke + "/inner", karaoke, true},
      {music.string(), karaoke, true},
      {karaoke + "/", karaoke, true},
      {karaoke + "/not-yet-made", karaoke + "/", true},
      {(dir_ / "karaoke-link/inner").string(), karaoke, true},
      {"", karaoke, true},
      {(music / "karaoke-breaks").string(), karaoke, false},
      {(music / "karaoke2").string(), karaoke, false},
      {karaoke, std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = check_break_folder_overlap(c.breaks, c.karaoke);
    // Each overlapping case names a karaoke folder, which the dereference here depends on.
    if (c.overlaps)
      EXPECT_EQ(got, refusal(c.breaks, *c.karaoke)) << c.breaks;
    else
      EXPECT_EQ(got, std::nullopt) << c.breaks;
  }
}

// Names with a leading dot are left out of the listing, both folders and files, whereas the search
// does look into such folders. Links are left out as well, even when they lead to a real folder or
// track.
TEST_F(BreakLibrary, AFolderListsItsVisibleFoldersAndTracksSorted) {
  touch("b/x.mp3");
  touch("A/x.mp3");
  touch("c/x.mp3");
  touch(".cache/x.mp3");
  touch(".intro.mp3");
  touch("Song.Mp3");
  touch("cover.jpg");
  touch("Zed - Last.flac");
  touch("abba - First.wav");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", root_ / "linked");
  write_file(dir_ / "elsewhere/l.mp3", "x");
  fs::create_symlink(dir_ / "elsewhere/l.mp3", root_ / "l.mp3");

  Result<BreakFolderListing> listing = list_break_folder(root_.string(), "");
  ASSERT_TRUE(listing.ok()) << listing.error();
  // The listing answers with resolved paths, so the expected ones are built from the canonical
  // root; the temporary folder may itself lie behind a link.
  const std::string root = fs::canonical(root_).string();
  EXPECT_EQ(listing->current, root);
  EXPECT_EQ(listing->parent, std::nullopt);
  EXPECT_EQ(listing->folders, (std::vector<BreakFolder>{{"A", root + "/A"}, {"b", root + "/b"}, {"c", root + "/c"}}));
  EXPECT_EQ(names_of(listing->tracks),
            (std::vector<std::string>{" / Song", "abba / First", "Zed / Last"}));
  EXPECT_EQ(listing->tracks[0].filepath, root + "/Song.Mp3");
  EXPECT_EQ(listing->tracks[0].format, "MP3");

  // For a subfolder the parent is filled in. Tempo and key are null because the listing attaches
  // no analysis.
  EXPECT_EQ(break_folder_listing_json(*list_break_folder(root_.string(), (root_ / "b").string())).dump(),
            "{\"current\":\"" + root + "/b\",\"parent\":\"" + root + "\",\"folders\":[],\"tracks\":[{\"filepath\":\"" +
                root + "/b/x.mp3\",\"artist\":\"\",\"title\":\"x\",\"format\":\"MP3\",\"bpm\":null,"
                "\"key_camelot\":null}]}");
}

TEST_F(BreakLibrary, TheListingStaysInsideTheLibrary) {
  touch("sub/deeper/a.mp3");
  touch("sub/song.mp3");
  fs::create_directories(dir_ / "Breaks-other");
  // This link leads from inside the library to the folder above it, so a check on the unresolved
  // text alone would let it through.
  fs::create_symlink(dir_.path(), root_ / "out");
  fs::create_symlink(root_, dir_ / "root-link");
  const std::string root = fs::canonical(root_).string();

  struct Case {
    std::string root, folder;
    std::optional<std::string> current, parent;  // none: refused
  };
  // Both paths are resolved before they are compared, so a link to the root counts as the root,
  // while "..", "out" and the sibling "Breaks-other", which shares the root's name as a prefix,
  // are refused. A leading blank is not trimmed off. A track given as folder is accepted and lists
  // nothing.
  const Case cases[] = {
      {root_.string(), "", root, std::nullopt},
      {root_.string(), root_.string() + "/", root, std::nullopt},
      {root_.string(), (dir_ / "root-link").string(), root, std::nullopt},
      {root_.string(), (root_ / "sub/deeper").string(), root + "/sub/deeper", root + "/sub"},
      {root_.string(), (root_ / "sub").string(), root + "/sub", root},
      {root_.string(), (root_ / "sub/song.mp3").string(), root + "/sub/song.mp3", root + "/sub"},
      {(dir_ / "root-link").string(), (dir_ / "root-link/sub").string(), root + "/sub", root},
      {root_.string(), (root_ / "..").string(), {}, {}},
      {root_.string(), (root_ / "sub/../..").string(), {}, {}},
      {root_.string(), (root_ / "out").string(), {}, {}},
      {root_.string(), (root_ / "out/Breaks-other").string(), {}, {}},
      {root_.string(), (dir_ / "Breaks-other").string(), {}, {}},
      {root_.string(), " " + (root_ / "sub").string(), {}, {}},
      {root_.string(), (root_ / "absent").string(), {}, {}},
      {(dir_ / "absent").string(), "", {}, {}},
  };
  for (const Case& c : cases) {
    Result<BreakFolderListing> listing = list_break_folder(c.root, c.folder);
    if (!c.current) {
      ASSERT_FALSE(listing.ok()) << c.folder;
      // A folder that does not exist gets the same text as one outside the library, so the caller
      // cannot tell the two apart.
      EXPECT_EQ(listing.error(), "I/O error: Folder is outside the break-music library");
      continue;
    }
    ASSERT_TRUE(listing.ok()) << c.folder << ": " << listing.error();
    EXPECT_EQ(listing->current, *c.current) << c.folder;
    EXPECT_EQ(listing->parent, c.parent) << c.folder;
    if (c.folder.ends_with(".mp3")) {
      EXPECT_TRUE(listing->tracks.empty() && listing->folders.empty());
    }
  }
}

TEST_F(BreakLibrary, AListingHoldsAtMostAThousandEntriesSorted) {
  fs::create_directories(root_);
  // The numbers are padded to four digits so that text order equals number order, and all files
  // share the artist T, which leaves the title to decide the order.
  for (int i = 0; i < 1500; ++i) write_file(root_ / fmt::format("T - {:04}.mp3", i), "");
  Result<BreakFolderListing> listing = list_break_folder(root_.string(), "");
  ASSERT_TRUE(listing.ok());
  // Of the 1500 files 1000 remain. The test checks that they are sorted but leaves open which
  // thousand are kept.
  ASSERT_EQ(listing->tracks.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(listing->tracks.begin(), listing->tracks.end(),
                             [](const BreakTrack& a, const BreakTrack& b) { return a.title < b.title; }));
}

}  // namespace
}  // namespace tunevane::catalog
