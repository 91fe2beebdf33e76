// Opening songs by kind: which zip members and sibling files become the music, the vocal
// stems and the CD+G data, the size limits and the error texts. Real files in a temporary
// folder; zips written member by member.
#include "audio-engine/karaoke_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/text.hpp"

#include "common/temp_dir.hpp"
#include "zip_builder.hpp"

namespace tunevane::audio {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string text_of(const SharedBytes& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// Binary mode and the explicit size keep NUL bytes and bytes above 127 as given. Writing to a name
// that exists replaces its contents.
void write_file(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file of `size` bytes that takes no room on disk.
void write_sparse(const fs::path& path, uint64_t size) {
  // The ASSERT macros need a function that returns void. A failure here leaves only this helper,
  // and the calling test goes on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Growing the file by ftruncate leaves a hole that reads as zeros, so the size reported for it
  // is the full one, such as 268435457 bytes, without that much being written.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// GoogleTest builds a new fixture object for each test and each parameter, so every run starts
// with an empty folder and can use names such as song.zip again.
class SourceTest : public ::testing::Test {
 protected:
  TempDir dir_{"tunevane-source"};
};

// ---- zip songs ----

struct ZipLayout {
  // A label for the case. It becomes part of the test's name once the characters GoogleTest does
  // not accept are dropped.
  const char* what;
  std::vector<std::string> names;  // in archive order; member i holds "name#i"
  // This and the three fields below hold the contents expected in that role, "name#i", and not
  // just a name. nullptr means that the role must stay empty.
  const char* music;
  const char* vocals;
  const char* vocals2;
  const char* cdg;
};

class ZipLayoutTest : public SourceTest, public ::testing::WithParamInterface<ZipLayout> {};

// Each member's data is its name and its index, so the test sees which member was read even when
// names repeat: {"x.mp3", "x.mp3", "x.cdg"} holds "x.mp3#0", "x.mp3#1" and "x.cdg#2", and swapping
// music and vocals would show.
TEST_P(ZipLayoutTest, ChoosesTheMembers) {
  const ZipLayout& c = GetParam();
  std::vector<ZipMember> members;
  for (size_t i = 0; i < c.names.size(); ++i) {
    ZipMember m{.name = c.names[i], .data = c.names[i] + "#" + std::to_string(i)};
    // A name that ends in a slash is written as a folder entry. It still takes an index, which is
    // why "disc1/Song.cdg" after "disc1/" is expected as "#1".
    m.directory = c.names[i].ends_with("/");
    members.push_back(m);
  }
  write_zip(dir_ / "song.zip", members);
  Result<KaraokeSource> song = open_karaoke_source(dir_ / "song.zip");
  ASSERT_TRUE(song.ok()) << song.error();
  // Turns a null expectation into the text that text_of gives for a null buffer, so one comparison
  // covers both present and absent parts.
  auto want = [](const char* s) { return std::string(s ? s : "<none>"); };
  EXPECT_EQ(text_of(song->music), want(c.music));
  EXPECT_EQ(text_of(song->vocals), want(c.vocals));
  EXPECT_EQ(text_of(song->vocals2), want(c.vocals2));
  EXPECT_EQ(text_of(song->cdg), want(c.cdg));
  // The flags are stored beside the buffers, so they are checked on their own: a buffer without
  // its flag, or a flag without its buffer, fails here.
  EXPECT_EQ(song->has_vocals, c.vocals != nullptr);
  EXPECT_EQ(song->has_vocals2, c.vocals2 != nullptr);
  // A zip song has neither a video extension nor an open video file, whatever its members are
  // called.
  EXPECT_FALSE(song->video_ext.has_value());
  EXPECT_EQ(song->video_file, nullptr);
}

// Each row isolates one rule of the choice. With {"a.cdg", "b.cdg", "b.mp3"} the later graphics
// member is used, and its stem "b" then picks the music. In {"x.mp3", "X.MP3", "x.mp3", "x.cdg"}
// three names are equal but for case, so archive order gives the roles: #0 music, #1 vocals, #2
// second stem. When no plain MP3 is there, a file named like a stem becomes the music and is not
// also reported as vocals.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ZipLayoutTest,
    ::testing::Values(
        ZipLayout{"MusicByCdgStemVocalsBySuffixWithoutSpaces",
                  {"Song.mp3", "Song (Vocals).mp3", "Song.cdg"}, "Song.mp3#0", "Song (Vocals).mp3#1", nullptr, "Song.cdg#2"},
        ZipLayout{"LastCdgMemberWins", {"a.cdg", "b.cdg", "b.mp3"}, "b.mp3#2", nullptr, nullptr, "b.cdg#1"},
        ZipLayout{"OnlyStemNamedMp3IsTheMusicReadOnce", {"track_vocals.mp3", "track.cdg"}, "track_vocals.mp3#0",
                  nullptr, nullptr, "track.cdg#1"},
        ZipLayout{"RepeatedNameIsTheVocalStem", {"x.mp3", "x.mp3", "x.cdg"}, "x.mp3#0", "x.mp3#1", nullptr, "x.cdg#2"},
        ZipLayout{"ThirdCopyIsTheHarmonyWhatever the case", {"x.mp3", "X.MP3", "x.mp3", "x.cdg"}, "x.mp3#0", "X.MP3#1",
                  "x.mp3#2", "x.cdg#3"},
        ZipLayout{"StemsByTheCdgStem", {"s_harmony.mp3", "s_vocals.mp3", "s_music.mp3", "s.cdg"}, "s_music.mp3#2",
                  "s_vocals.mp3#1", "s_harmony.mp3#0", "s.cdg#3"},
        ZipLayout{"BracketForms", {"Hit(vocal2).mp3", "Hit(vocals).mp3", "Hit.mp3", "Hit.cdg"}, "Hit.mp3#2",
                  "Hit(vocals).mp3#1", "Hit(vocal2).mp3#0", "Hit.cdg#3"},
        ZipLayout{"StemComparisonsCountSpaces", {"Song.cdg", "Song _vocals.mp3", "Song.mp3"}, "Song.mp3#2",
                  "Song _vocals.mp3#1", nullptr, "Song.cdg#0"},
        ZipLayout{"DashFormsBySuffix", {"Band - Song - Vocals.mp3", "Band - Song - Harmony.mp3", "Band - Song.mp3",
                                        "Band - Song.cdg"},
                  "Band - Song.mp3#2", "Band - Song - Vocals.mp3#0", "Band - Song - Harmony.mp3#1", "Band - Song.cdg#3"},
        ZipLayout{"WithoutCdgTheFirstPlainMp3", {"x_vocals.mp3", "x-vocal2.mp3", "x.mp3", "y.mp3"}, "x.mp3#2",
                  "x_vocals.mp3#0", "x-vocal2.mp3#1", nullptr},
        ZipLayout{"FoldersCompareTheLastComponent", {"disc1/", "disc1/Song.cdg", "disc1/Song.mp3",
                                                     "stems/Song_vocals2.mp3"},
                  "disc1/Song.mp3#2", nullptr, "stems/Song_vocals2.mp3#3", "disc1/Song.cdg#1"},
        ZipLayout{"ExtensionsInAnyCase", {"SONG.MP3", "song.CDG"}, "SONG.MP3#0", nullptr, nullptr, "song.CDG#1"},
        ZipLayout{"NamesBeyondAscii", {"Beyoncé - Halo.mp3", "Beyoncé - Halo_vocals.mp3", "Beyoncé - Halo.cdg"},
                  "Beyoncé - Halo.mp3#0", "Beyoncé - Halo_vocals.mp3#1", nullptr, "Beyoncé - Halo.cdg#2"},
        ZipLayout{"OtherMembersIgnored", {"readme.txt", "cover.jpg", "a.mp3.txt", "song.mp3", "song.cdg"},
                  "song.mp3#3", nullptr, nullptr, "song.cdg#4"},
        ZipLayout{"CdgStemMatchesNoMp3", {"intro_vocals.mp3", "other.mp3", "lyrics.cdg"}, "other.mp3#1",
                  "intro_vocals.mp3#0", nullptr, "lyrics.cdg#2"}),
    [](const ::testing::TestParamInfo<ZipLayout>& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, and one label
      // here contains spaces: "ThirdCopyIsTheHarmonyWhatever the case" becomes
      // "ThirdCopyIsTheHarmonyWhateverthecase". Labels must still differ after this, as duplicate
      // test names are refused.
      std::string name;
      // The cast inside the loop is needed because isalnum is undefined for a negative char.
      for (char ch : std::string(info.param.what))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

// One archive that must fail to open, and the message it must give.
struct ZipFailure {
  const char* what;
  std::vector<ZipMember> members;
  // The folder's path is known only when the test runs, so the table cannot spell it out.
  std::string error;  // "{zip}" stands for the archive's path
  // Set where the tail of the message is left open, so that the test pins only the beginning,
  // which names the member and the kind of failure.
  bool prefix_only;
};

class ZipFailureTest : public SourceTest, public ::testing::WithParamInterface<ZipFailure> {};

// The archive is written whole and opened by the same entry point as in the layout tests. The test
// then compares the message character for character, or by its beginning where the row asks for
// that.
TEST_P(ZipFailureTest, FailsWithItsText) {
  const ZipFailure& c = GetParam();
  const fs::path zip = dir_ / "song.zip";
  write_zip(zip, c.members);
  Result<KaraokeSource> song = open_karaoke_source(zip);
  ASSERT_FALSE(song.ok());
  std::string expected = c.error;
  // 5 is the length of "{zip}". One replacement is enough, as no row holds the mark twice, and
  // rows without it are left as they are.
  if (size_t at = expected.find("{zip}"); at != std::string::npos) expected.replace(at, 5, zip.string());
  if (c.prefix_only)
    EXPECT_TRUE(song.error().starts_with(expected)) << song.error();
  else
    EXPECT_EQ(song.error(), expected);
}

// A member with default settings apart from its name and contents. The default contents, "data",
// are for rows where what the member holds plays no part.
ZipMember member(std::string name, std::string data = "data") { return ZipMember{.name = std::move(name), .data = std::move(data)}; }

// The member holds just the four bytes "data" while its stated size is `size`. A limit of 256 MiB
// can so be tested without building that much data, and the failure has to come from the stated
// size.
ZipMember declared(std::string name, uint64_t size) {
  ZipMember m = member(std::move(name));
  m.declared_size = size;
  return m;
}

// The limits appear as literal numbers in the messages, 268435456 (256 MiB) and 16777216 (16 MiB),
// so a change to either constant shows up here. An encrypted member or an unsupported method fails
// the song even in a text file that would not be chosen, whereas damage inside such a member is
// tolerated, as DamagedMembersThatAreNotReadDoNotMatter shows.
INSTANTIATE_TEST_SUITE_P(
    Failures, ZipFailureTest,
    ::testing::Values(
        ZipFailure{"NoMp3", {member("song.cdg"), member("song.mp4")}, "Playback error: No music MP3 found in ZIP: {zip}",
                   false},
        ZipFailure{"EncryptedMemberThatIsNeitherAudioNorGraphics",
                   {member("song.mp3"), ZipMember{.name = "readme.txt", .data = "xxxxxxxxxxxxxxxxxxxx", .encrypted = true},
                    member("song.cdg")},
                   "ZIP error: cannot open member 'readme.txt': it is encrypted", false},
        ZipFailure{"UnsupportedCompressionMethod",
                   {member("song.mp3"), ZipMember{.name = "notes.txt", .data = "abc", .method = ZipMethod::Imploded}, member("song.cdg")},
                   "ZIP error: cannot open member 'notes.txt': Unsupported ZIP compression method", true},
        ZipFailure{"MusicDeclaredTooLarge", {declared("big.mp3", MAX_AUDIO_BYTES + 1), member("big.cdg")},
                   "Playback error: ZIP entry 'big.mp3' too large: 268435457 bytes (limit 268435456 bytes)", false},
        ZipFailure{"VocalStemDeclaredTooLarge", {member("s.mp3"), declared("s_vocals.mp3", MAX_AUDIO_BYTES + 1)},
                   "Playback error: ZIP entry 's_vocals.mp3' too large: 268435457 bytes (limit 268435456 bytes)",
                   false},
        ZipFailure{"CdgDeclaredTooLarge", {member("s.mp3"), declared("s.cdg", MAX_CDG_BYTES + 1)},
                   "Playback error: ZIP entry 's.cdg' too large: 16777217 bytes (limit 16777216 bytes)", false},
        // Zeros deflate to a few kilobytes, so the archive stays small while the member
        // unpacks past the limit its small declared size let through. It runs a mebibyte
        // over, so that the limit is crossed before the reader reaches the member's end and
        // finds the size wrong on its own.
        ZipFailure{"CdgLargerThanItDeclared",
                   {member("s.mp3"), ZipMember{.name = "s.cdg", .data = std::string(MAX_CDG_BYTES + (1u << 20), '\0'),
                                               .method = ZipMethod::Deflate, .declared_size = 4096}},
                   "Playback error: ZIP entry 's.cdg' too large: exceeds limit 16777216 bytes", false},
        ZipFailure{"DamagedMusicData",
                   {ZipMember{.name = "s.mp3", .data = std::string(5000, 'm'), .method = ZipMethod::Deflate, .wrong_crc = true},
                    member("s.cdg")},
                   "I/O error: cannot read ZIP entry 's.mp3': ", true}),
    [](const ::testing::TestParamInfo<ZipFailure>& info) { return std::string(info.param.what); });

// The spare member states 5,000,000,000 bytes, which is above both limits and does not fit in 32
// bits. Checking every member's size before choosing would refuse this song.
TEST_F(SourceTest, ZipSizesAtTheLimitsAndUnusedLargeMembersAreFine) {
  // Only the chosen members count against the limits; declared sizes of others do not.
  write_zip(dir_ / "song.zip", {member("song.mp3", "music"), declared("video-extra.bin", 5'000'000'000),
                                member("song.cdg", std::string(48, 'c'))});
  Result<KaraokeSource> song = open_karaoke_source(dir_ / "song.zip");
  ASSERT_TRUE(song.ok()) << song.error();
  EXPECT_EQ(text_of(song->music), "music");
}

// Both damaged members stand ahead of the song's own, so a walk in archive order meets them before
// it has found any music.
TEST_F(SourceTest, DamagedMembersThatAreNotReadDoNotMatter) {
  // A bad checksum, and a deflate stream the decompressor gives up on, which leaves the
  // reader unusable for the rest of the walk.
  write_zip(dir_ / "song.zip",
            {ZipMember{.name = "notes.txt", .data = std::string(3000, 'n'), .method = ZipMethod::Deflate,
                       .wrong_crc = true},
             ZipMember{.name = "cover.jpg", .data = "0123456789", .method = ZipMethod::Deflate,
                       .body = std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)},
             member("song.mp3", "music"), member("song.cdg", std::string(24, 'c'))});
  // Success alone is not enough: the contents of both later members are compared as well, which
  // shows that reading went on correctly after the damage.
  Result<KaraokeSource> song = open_karaoke_source(dir_ / "song.zip");
  ASSERT_TRUE(song.ok()) << song.error();
  EXPECT_EQ(text_of(song->music), "music");
  EXPECT_EQ(text_of(song->cdg), std::string(24, 'c'));
}

// The same three payloads go through each method, so a difference between rounds can come only
// from how the members were packed and unpacked.
TEST_F(SourceTest, ZipMembersInEveryCompressionMethod) {
  // Large enough to take several reads, and not all alike so that compressors work.
  std::string music, vocals, cdg;
  // The remainder stays within 0 to 25, so each byte is a lower-case letter. At i = 13 it is (91 +
  // 1) % 26 = 14, which gives 'o'. The i / 13 term shifts the pattern slowly, so the text is not
  // one short repeat.
  for (int i = 0; i < 40'000; ++i) music += char('a' + (i * 7 + i / 13) % 26);
  // 251 is prime, so the values run through all of 0 to 250 before they repeat. That includes NUL
  // and bytes above 127, which a reader treating the data as text would damage.
  for (int i = 0; i < 9'000; ++i) vocals += char(i * 31 % 251);
  // 7200 bytes in 300 groups of 24: byte 24 starts a group and is 9, while byte 25 is 25 % 5 = 0.
  for (int i = 0; i < 300 * 24; ++i) cdg += char(i % 24 == 0 ? 9 : i % 5);
  for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd}) {
    write_zip(dir_ / "song.zip", {ZipMember{.name = "Song.mp3", .data = music, .method = method},
                                  ZipMember{.name = "Song_vocals.mp3", .data = vocals, .method = method},
                                  ZipMember{.name = "Song.cdg", .data = cdg, .method = method}});
    // Calls the zip reader directly, without the choice by file extension that open_karaoke_source
    // makes first.
    Result<KaraokeSource> song = open_zip_karaoke_pair(dir_ / "song.zip");
    ASSERT_TRUE(song.ok()) << "method " << int(method) << ": " << song.error();
    EXPECT_EQ(text_of(song->music), music) << int(method);
    EXPECT_EQ(text_of(song->vocals), vocals) << int(method);
    EXPECT_EQ(text_of(song->cdg), cdg) << int(method);
  }
}

// A file that exists but is no readable archive must give a ZIP error, while a file that cannot be
// opened gives an I/O error with its path and the system's text. The two must stay distinct.
TEST_F(SourceTest, BrokenZipFiles) {
  write_file(dir_ / "junk.zip", std::string(200, 'j'));
  write_file(dir_ / "empty.zip", "");
  write_zip(dir_ / "cut.zip", {member("song.mp3", std::string(3000, 'm')), member("song.cdg")}, 40);
  // These three check the beginning of the message only, since what follows differs with the kind
  // of damage.
  for (const char* name : {"junk.zip", "empty.zip", "cut.zip"}) {
    Result<KaraokeSource> song = open_karaoke_source(dir_ / name);
    ASSERT_FALSE(song.ok()) << name;
    EXPECT_TRUE(song.error().starts_with("ZIP error: ")) << name << ": " << song.error();
  }
  Result<KaraokeSource> missing = open_karaoke_source(dir_ / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "I/O error: " + (dir_ / "missing.zip").string() + ": No such file or directory");
}

// ---- MP3 songs and their siblings ----

struct SiblingLayout {
  const char* what;
  // The song to open. As each file holds its own name, this is also the contents expected as the
  // music.
  const char* open;
  std::vector<std::string> files;  // each holds its own name
  // The stems and graphics are expected under their spelling on disk, which can differ in case
  // from the song's own name. nullptr means that none may be found.
  const char* vocals;
  const char* vocals2;
  const char* cdg;
};

class SiblingLayoutTest : public SourceTest, public ::testing::WithParamInterface<SiblingLayout> {};

// Builds the folder from the list, opens one song in it and reads from each buffer which file it
// came from.
TEST_P(SiblingLayoutTest, FindsTheSiblings) {
  const SiblingLayout& c = GetParam();
  for (const std::string& f : c.files) {
    // A trailing slash asks for a folder: "song.cdg/" creates a folder named song.cdg, a name that
    // would match if folders counted.
    if (f.ends_with("/"))
      fs::create_directory(dir_ / f.substr(0, f.size() - 1));
    else
      write_file(dir_ / f, f);
  }
  Result<KaraokeSource> song = open_karaoke_source(dir_ / c.open);
  ASSERT_TRUE(song.ok()) << song.error();
  auto want = [](const char* s) { return std::string(s ? s : "<none>"); };
  EXPECT_EQ(text_of(song->music), std::string(c.open));
  EXPECT_EQ(text_of(song->vocals), want(c.vocals));
  EXPECT_EQ(text_of(song->vocals2), want(c.vocals2));
  EXPECT_EQ(text_of(song->cdg), want(c.cdg));
  EXPECT_EQ(song->has_vocals, c.vocals != nullptr);
  EXPECT_EQ(song->has_vocals2, c.vocals2 != nullptr);
  EXPECT_FALSE(song->is_video());
}

// The order of preference belongs to the lookup and not to the folder: "song(vocals).mp3" wins
// although "song_vocals.mp3" was created first. The names are also stricter than in a zip:
// "song-harmony.mp3" passes is_vocals2_name, yet it is not taken as a sibling. Several rows depend
// on a file system that tells upper from lower case, and the row with the byte \xe9 on one that
// accepts names which are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SiblingLayoutTest,
    ::testing::Values(
        SiblingLayout{"PlainPair", "song.mp3", {"song.mp3", "song.cdg"}, nullptr, nullptr, "song.cdg"},
        SiblingLayout{"CdgFoundWhateverItsCase", "song.mp3", {"song.mp3", "SONG.CDG"}, nullptr, nullptr, "SONG.CDG"},
        SiblingLayout{"UpperCaseSongFile", "SONG.MP3", {"SONG.MP3", "SONG.cdg"}, nullptr, nullptr, "SONG.cdg"},
        SiblingLayout{"BracketVocalsBeforeUnderscore", "song.mp3", {"song.mp3", "song_vocals.mp3", "song(vocals).mp3"},
                      "song(vocals).mp3", nullptr, nullptr},
        SiblingLayout{"VocalsAndHarmony", "song.mp3", {"song.mp3", "song_vocals.mp3", "song_harmony.mp3", "song.cdg"},
                      "song_vocals.mp3", "song_harmony.mp3", "song.cdg"},
        SiblingLayout{"SecondStemNamesInOrder", "song.mp3",
                      {"song.mp3", "song(vocal2).mp3", "song_vocals2.mp3", "song(harmony).mp3"}, nullptr,
                      "song_vocals2.mp3", nullptr},
        SiblingLayout{"OnlyTheTwelveNames", "song.mp3",
                      {"song.mp3", "song-vocals.mp3", "song (vocals).mp3", "song_Vocals.MP3", "song-harmony.mp3"},
                      "song_Vocals.MP3", nullptr, nullptr},
        SiblingLayout{"FolderIsNotAFile", "song.mp3", {"song.mp3", "song.cdg/", "Song.CDG/"}, nullptr, nullptr,
                      nullptr},
        SiblingLayout{"LegacyEncodedName", "caf\xe9.mp3", {"caf\xe9.mp3", "caf\xe9.cdg", "CAF\xe9_vocals.mp3"},
                      "CAF\xe9_vocals.mp3", nullptr, "caf\xe9.cdg"},
        SiblingLayout{"DotsInTheStem", "A.B. Band - Hit.mp3",
                      {"A.B. Band - Hit.mp3", "A.B. Band - Hit.cdg", "A.B. Band - Hit(vocals2).mp3"}, nullptr,
                      "A.B. Band - Hit(vocals2).mp3", "A.B. Band - Hit.cdg"}),
    [](const ::testing::TestParamInfo<SiblingLayout>& info) { return std::string(info.param.what); });

// An optional sibling that is too large fails the song; it is not quietly left out. Each case is
// one byte over its limit, so an off-by-one in the comparison would show.
TEST_F(SourceTest, SizeLimitsOfSongAndSiblings) {
  struct Case {
    const char* what;
    const char* big_file;
    uint64_t size;
    uint64_t limit;
  } cases[] = {
      {"song itself", "song.mp3", MAX_AUDIO_BYTES + 1, MAX_AUDIO_BYTES},
      {"a vocal stem fails the whole song", "song_vocals.mp3", MAX_AUDIO_BYTES + 1, MAX_AUDIO_BYTES},
      {"the harmony stem", "song(harmony).mp3", MAX_AUDIO_BYTES + 1, MAX_AUDIO_BYTES},
      {"the graphics", "song.cdg", MAX_CDG_BYTES + 1, MAX_CDG_BYTES},
  };
  for (const Case& c : cases) {
    // Each case needs its own folder, because an oversized file left from the case before would
    // fail the next one for the wrong reason.
    TempDir dir("tunevane-limits");
    write_file(dir / "song.mp3", "music");
    // In the first case this is song.mp3 again: opening it truncates the five bytes just written,
    // and the file then grows to the oversized length.
    write_sparse(dir / c.big_file, c.size);
    Result<KaraokeSource> song = open_karaoke_source(dir / "song.mp3");
    ASSERT_FALSE(song.ok()) << c.what;
    // The message must name the file that is too large, not the song that was opened. For the
    // graphics it reads 16777217 bytes with a limit of 16777216.
    EXPECT_EQ(song.error(), "Playback error: File '" + (dir / c.big_file).string() + "' too large: " +
                                std::to_string(c.size) + " bytes (limit " + std::to_string(c.limit) + " bytes)")
        << c.what;
  }
  // A graphics file of exactly the limit is accepted.
  write_file(dir_ / "song.mp3", "music");
  write_sparse(dir_ / "song.cdg", MAX_CDG_BYTES);
  Result<KaraokeSource> song = open_karaoke_source(dir_ / "song.mp3");
  ASSERT_TRUE(song.ok()) << song.error();
  // The hole is read in as real zeros, so the buffer has the full 16777216 bytes and nothing is
  // cut off at the limit.
  EXPECT_EQ(song->cdg->size(), MAX_CDG_BYTES);
}

// The limit is inclusive: 1000 bytes pass with a limit of 1000 and 1001 do not. An empty file is a
// success with no bytes, so callers cannot take emptiness for an error.
TEST_F(SourceTest, ReadFileLimited) {
  write_file(dir_ / "exact", std::string(1000, 'x'));
  write_file(dir_ / "over", std::string(1001, 'x'));
  write_file(dir_ / "empty", "");

  Result<std::vector<uint8_t>> exact = read_file_limited(dir_ / "exact", 1000);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size(), 1000u);
  Result<std::vector<uint8_t>> empty = read_file_limited(dir_ / "empty", 1000);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Result<std::vector<uint8_t>> over = read_file_limited(dir_ / "over", 1000);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Playback error: File '" + (dir_ / "over").string() +
                              "' too large: 1001 bytes (limit 1000 bytes)");

  // A folder is told apart from other things that are not regular files: it gives the system's "Is
  // a directory", while pipes and devices give "not a regular file".
  Result<std::vector<uint8_t>> folder = read_file_limited(dir_.path(), 1000);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "I/O error: " + dir_.path().string() + ": Is a directory");
}

// Nothing but a regular file is read: a named pipe would block the opening for ever
// (no writer ever comes) and a device would be read up to the size limit.
TEST_F(SourceTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe.mp3").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.zip").c_str(), 0600), 0);
  // The link's target has to decide, not the link: what is reached through it is a device that
  // never ends.
  fs::create_symlink("/dev/zero", dir_ / "zero.mp3");
  write_file(dir_ / "tune.mp3", "music");
  ASSERT_EQ(::mkfifo((dir_ / "tune.cdg").c_str(), 0600), 0);
  // If the check were lost, the pipes would show it as a test that hangs rather than as a failed
  // assertion.
  for (const char* name : {"pipe.mp3", "pipe.zip", "zero.mp3"}) {
    Result<KaraokeSource> song = open_karaoke_source(dir_ / name);
    ASSERT_FALSE(song.ok()) << name;
    EXPECT_EQ(song.error(), "I/O error: " + (dir_ / name).string() + ": not a regular file");
  }
  // The reader refuses the device by itself too, so the protection does not depend on going
  // through open_karaoke_source.
  Result<std::vector<uint8_t>> read = read_file_limited(dir_ / "zero.mp3", MAX_AUDIO_BYTES);
  ASSERT_FALSE(read.ok());
  // A sibling graphics file that is a pipe is refused the same way, never waited on.
  Result<KaraokeSource> with_pipe = open_karaoke_source(dir_ / "tune.mp3");
  // Two outcomes pass: the whole opening fails, or the song opens with no graphics. What must not
  // happen is a song that carries bytes from the pipe.
  EXPECT_FALSE(with_pipe.ok() && with_pipe->cdg) << "a pipe's bytes were taken as graphics";
}

// ---- kinds by extension ----

TEST_F(SourceTest, KindByExtension) {
  // The last extension decides, in any case. ".mp3" counts as a name without an extension, as
  // std::filesystem has it, and "song." has nothing after its dot, so both give an empty extension
  // in the message. "song.mp3.part" is judged by "part".
  struct Case {
    const char* file;
    const char* error;  // nullptr: opens
    // The extension expected in the result, in lower case even when the file's is not: "clip.MKV"
    // gives "mkv". nullptr for songs that are not video.
    const char* video_ext;
  } cases[] = {
      {"song.wav", "Playback error: Unsupported file format: wav", nullptr},
      {"song.cdg", "Playback error: Unsupported file format: cdg", nullptr},
      {"song", "Playback error: Unsupported file format: ", nullptr},
      {".mp3", "Playback error: Unsupported file format: ", nullptr},
      {"song.", "Playback error: Unsupported file format: ", nullptr},
      {"song.mpeg", "Playback error: Unsupported file format: mpeg", nullptr},
      {"song.mp3.part", "Playback error: Unsupported file format: part", nullptr},
      {"song.Mp3", nullptr, nullptr},
      {"clip.MKV", nullptr, "mkv"},
      {"clip.mp4", nullptr, "mp4"},
      {"clip.Avi", nullptr, "avi"},
  };
  for (const Case& c : cases) {
    // The file exists in each case, so a failure comes from its extension. The contents are no
    // real media, which shows that opening a song does not decode it.
    write_file(dir_ / c.file, "bytes");
    Result<KaraokeSource> song = open_karaoke_source(dir_ / c.file);
    if (c.error) {
      ASSERT_FALSE(song.ok()) << c.file;
      EXPECT_EQ(song.error(), c.error) << c.file;
      continue;
    }
    ASSERT_TRUE(song.ok()) << c.file << ": " << song.error();
    EXPECT_EQ(song->video_ext.value_or("<none>"), std::string(c.video_ext ? c.video_ext : "<none>")) << c.file;
  }
}

// The graphics and vocals files here would be picked up for clip.mp3, so their absence from the
// result comes from the song being a video.
TEST_F(SourceTest, VideoSongsLookForNoSiblings) {
  write_file(dir_ / "clip.mp4", "not really a video");
  write_file(dir_ / "clip.cdg", std::string(48, 'c'));
  write_file(dir_ / "clip_vocals.mp3", "vocals");
  Result<KaraokeSource> song = open_karaoke_source(dir_ / "clip.mp4");
  ASSERT_TRUE(song.ok()) << song.error();
  EXPECT_EQ(song->video_ext, "mp4");
  ASSERT_NE(song->video_file, nullptr);
  // "not really a video" is 18 characters long. The video is held as an open file that is read in
  // pieces, while the music buffer stays null.
  EXPECT_EQ(song->video_file->size(), 18u);
  EXPECT_EQ(song->music, nullptr);
  EXPECT_EQ(song->cdg, nullptr);
  EXPECT_FALSE(song->has_vocals);
  EXPECT_FALSE(song->has_vocals2);

  // The clone shares the open file: removing the file changes nothing for it.
  KaraokeSource copy = song->clone();
  // On POSIX systems, removing a name leaves the data in place until the last open descriptor is
  // closed, so the copy can still read it. Opening the path again would fail here.
  fs::remove(dir_ / "clip.mp4");
  char head[6] = {};
  // Offset 4 skips "not " and the next six bytes are "really". The buffer has no room for a
  // terminator, so the string below is built from the count returned.
  Result<size_t> got = copy.video_file->read_at(4, head, 6);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(head, *got), "really");

  Result<KaraokeSource> missing = open_karaoke_source(dir_ / "gone.avi");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "I/O error: " + (dir_ / "gone.avi").string() + ": No such file or directory");
}

// The addresses are compared, not the contents, as a deep copy would have equal contents too.
// Sharing keeps a clone cheap even when a song's buffers run to hundreds of megabytes.
TEST_F(SourceTest, CloneSharesTheBuffers) {
  write_file(dir_ / "song.mp3", "music");
  write_file(dir_ / "song.cdg", std::string(24, 'c'));
  write_file(dir_ / "song_vocals.mp3", "vocals");
  Result<KaraokeSource> song = open_karaoke_source(dir_ / "song.mp3");
  ASSERT_TRUE(song.ok());
  KaraokeSource copy = song->clone();
  EXPECT_EQ(copy.music.get(), song->music.get());
  EXPECT_EQ(copy.vocals.get(), song->vocals.get());
  EXPECT_EQ(copy.cdg.get(), song->cdg.get());
  EXPECT_TRUE(copy.has_vocals);
}

// ---- names ----

TEST(StemNames, VocalsAndSecondStemTests) {
  // The marker must end the name once the last extension is removed, and something must separate
  // it from the title. "song_vocals.mp3.bak" fails the first rule and plain "vocals.mp3" the
  // second. "song(vocals)" passes without an extension, and the dot in "dir.v2/" is not taken for
  // the start of one.
  struct Case {
    const char* name;
    bool vocals;
    bool vocals2;
  } cases[] = {
      {"song_vocals.mp3", true, false},   {"Song - Vocals.mp3", true, false}, {"Song (Vocals).MP3", true, false},
      {"song(vocals)", true, false},      {"dir.v2/song_vocals.mp3", true, false},
      {"song_vocals2.mp3", false, true},  {"Song - Vocal2.mp3", false, true}, {"song (Harmony).mp3", false, true},
      {"song-harmony.mp3", false, true},  {"song_vocal2.mp3", false, true},
      {"song.mp3", false, false},         {"vocals.mp3", false, false},       {"song_vocals.mp3.bak", false, false},
      {"song_vocalsx.mp3", false, false}, {"song_instrumental.mp3", false, false},
  };
  for (const Case& c : cases) {
    // Both tests run on each name, so "song_vocals2.mp3" counting as lead vocals as well would be
    // caught.
    EXPECT_EQ(is_vocals_name(c.name), c.vocals) << c.name;
    EXPECT_EQ(is_vocals2_name(c.name), c.vocals2) << c.name;
  }
}

// The path returned has the spelling on disk, not the one asked for, so it can be opened as it is.
// A folder that does not exist gives no result instead of an exception.
TEST_F(SourceTest, FindSiblingFile) {
  write_file(dir_ / "Track.CDG", "x");
  fs::create_directory(dir_ / "track.txt");
  EXPECT_EQ(find_sibling_file(dir_.path(), "Track.CDG"), dir_ / "Track.CDG");
  EXPECT_EQ(find_sibling_file(dir_.path(), "track.cdg"), dir_ / "Track.CDG");
  EXPECT_EQ(find_sibling_file(dir_.path(), "track.txt"), std::nullopt);  // a folder
  EXPECT_EQ(find_sibling_file(dir_.path(), "other.cdg"), std::nullopt);
  EXPECT_EQ(find_sibling_file(dir_ / "no-such-folder", "track.cdg"), std::nullopt);
}

// A big folder's listing is used again while the folder is unchanged; a file added to it,
// or renamed in it, is seen by the next lookup.
TEST_F(SourceTest, FindSiblingFileSeesWhatChangedInTheFolder) {
  write_file(dir_ / "song.mp3", "x");
  // A library folder last changed an hour ago, whose listing may be kept.
  const auto settle = [&] {
    // The first entry is the access time and the second the modification time. Each file made in
    // the folder moves the latter to the present, so it has to be set back again after a change.
    const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.path().c_str(), times, 0), 0);
  };
  settle();
  // Asked twice on purpose: the first lookup can fill the kept listing and the second can answer
  // from it. The file created next must then be found although "not there" was the last answer.
  EXPECT_EQ(find_sibling_file(dir_.path(), "song.cdg"), std::nullopt);
  EXPECT_EQ(find_sibling_file(dir_.path(), "song.cdg"), std::nullopt);
  write_file(dir_ / "SONG.CDG", "x");
  EXPECT_EQ(find_sibling_file(dir_.path(), "song.cdg"), dir_ / "SONG.CDG");
  // This can restore the very modification time set before, if both calls fall within the same
  // second, although the folder has gained a file since. An answer kept from before SONG.CDG was
  // made must not come back.
  settle();
  EXPECT_EQ(find_sibling_file(dir_.path(), "song.cdg"), dir_ / "SONG.CDG");
  // A rename leaves the number of entries the same, so counting them would not reveal it. A stale
  // listing would return SONG.CDG, a path that no longer exists.
  fs::rename(dir_ / "SONG.CDG", dir_ / "Song.Cdg");
  EXPECT_EQ(find_sibling_file(dir_.path(), "song.cdg"), dir_ / "Song.Cdg");
  fs::remove(dir_ / "Song.Cdg");
  EXPECT_EQ(find_sibling_file(dir_.path(), "song.cdg"), std::nullopt);
}

// The listing rule, plainly: the exact name, else the first regular file in listing order
// whose repaired, lower-cased name equals the name lower-cased.
std::optional<fs::path> sibling_by_listing(const fs::path& folder, std::string_view name) {
  // An exact match is tried first, so it wins over another spelling that the listing gives
  // earlier. For an empty name the joined path is the folder itself, which is no regular file, and
  // no entry has an empty name, so the result is nothing.
  if (fs::is_regular_file(folder / std::string(name))) return folder / std::string(name);
  const std::string wanted = to_lower(to_valid_utf8(name));
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string entry_name = entry.path().filename().string();
    // A folder whose name matches does not end the search. For "dir.cdg" the folders DIR.cdg and
    // dir.CDG are passed over until the file Dir.cdg is reached.
    if (to_lower(to_valid_utf8(entry_name)) == wanted && entry.is_regular_file()) return entry.path();
  }
  return std::nullopt;
}

// Names of every kind beside each other, as in a big karaoke folder: the lookup must find
// exactly what comparing every name lower-cased finds, including names whose ASCII letters
// agree while the rest differs, and Unicode letters whose lower case is or holds ASCII.
TEST_F(SourceTest, FindSiblingFileAgreesWithLowerCasingEveryName) {
  // Several of these differ in case alone, as do the two folders and the file created below, so
  // the test needs a file system that tells case apart.
  const char* entries[] = {
      "Song.CDG",         "song.mp3",          "Song.cdg.bak",       "Song.cdgx",           "Song \u00dc.cdg",
      "Song\u00dc.cdg",   "SONG(VOCALS).MP3",  "Song_Vocals.mp3",    "\u00c4pfel.cdg",      "\u00e4pfel.CDG",
      "\u0130stanbul.cdg", "\u212aelvin.cdg",   "Ohm \u2126.cdg",     "STRA\u1e9eE.cdg",     "Strasse.cdg",
      "\ufb01sh.cdg",      "\u039f\u0394\u039f\u03a3.cdg", "Caf\xe9.cdg",   "Ba\u212ae.cdg",        "x\u00c4x\u00c4x.cdg",
      "\u00c9t\u00e9 - \u00c9T\u00c9.cdg",
  };
  for (const char* e : entries) write_file(dir_ / e, "x");
  fs::create_directory(dir_ / "DIR.cdg");
  fs::create_directory(dir_ / "dir.CDG");
  write_file(dir_ / "Dir.cdg", "x");

  struct Case {
    const char* name;
    const char* found;  // what the lookup must give, or nullptr
  } cases[] = {
      {"song.cdg", "Song.CDG"},
      {"SONG.CDG", "Song.CDG"},
      {"song.cdg.ba", nullptr},
      {"song \u00fc.cdg", "Song \u00dc.cdg"},
      {"song\u00fc.CDG", "Song\u00dc.cdg"},
      {"song \u00fc.mp3", nullptr},
      {"Song(vocals).mp3", "SONG(VOCALS).MP3"},
      {"song(vocals2).mp3", nullptr},
      {"song_vocals.MP3", "Song_Vocals.mp3"},
      {"\u00e4pfel.cdg", nullptr},  // both spellings fit; the listing order decides
      {"i\u0307stanbul.cdg", "\u0130stanbul.cdg"},
      {"istanbul.cdg", nullptr},
      {"kelvin.cdg", "\u212aelvin.cdg"},
      {"\u212aELVIN.CDG", "\u212aelvin.cdg"},
      {"ohm \u03c9.cdg", "Ohm \u2126.cdg"},
      {"stra\u00dfe.cdg", "STRA\u1e9eE.cdg"},
      {"STRASSE.CDG", "Strasse.cdg"},
      {"FISH.cdg", nullptr},
      {"\u03bf\u03b4\u03bf\u03c3.cdg", "\u039f\u0394\u039f\u03a3.cdg"},
      {"\u03bf\u03b4\u03bf\u03c2.cdg", nullptr},
      {"caf\xc9.CDG", "Caf\xe9.cdg"},
      {"dir.cdg", "Dir.cdg"},
      {"BAKE.cdg", "Ba\u212ae.cdg"},
      {"bake.cd", nullptr},
      {"X\u00e4X\u00e4X.CDG", "x\u00c4x\u00c4x.cdg"},
      {"x\u00e4x.cdg", nullptr},
      {"\u00e9t\u00e9 - \u00e9t\u00e9.cdg", "\u00c9t\u00e9 - \u00c9T\u00c9.cdg"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<fs::path> found = find_sibling_file(dir_.path(), c.name);
    // Both sides go by the order in which the folder is listed. Nothing changes the folder during
    // the loop, so they should settle on the same entry even where two names fit.
    EXPECT_EQ(found, sibling_by_listing(dir_.path(), c.name)) << c.name;
    if (c.found) {
      EXPECT_EQ(found, dir_ / c.found) << c.name;
    }
  }
  // Two spellings of one name: whichever the listing gives first.
  const std::optional<fs::path> apple = find_sibling_file(dir_.path(), "\u00e4PFEL.cdg");
  // The name asked for matches neither file exactly, so the exact-name step cannot settle it.
  // Which of the two comes first depends on the file system, so either is accepted, but finding
  // none is a failure.
  ASSERT_TRUE(apple.has_value());
  EXPECT_TRUE(apple->filename() == "\u00c4pfel.cdg" || apple->filename() == "\u00e4pfel.CDG");
}

}  // namespace
}  // namespace tunevane::audio
