// Retitling a package: the member names, the archive that standard readers take back,
// and every failure leaving the package as it was.
#include <gtest/gtest.h>

#include "stems/package_rewrite.hpp"
#include "zip_fixtures.hpp"

namespace tunevane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the naming rule on bare names: the entries carry no content, and the new names come back in
// the members' order.
std::vector<std::string> renamed(const std::string& package, const std::vector<std::string>& names) {
  std::vector<PackageEntry> entries;
  for (const auto& n : names) entries.push_back({n, {}});
  return new_member_names(package, entries);
}

TEST(PackageNames, MembersAreNamedAfterTheZipAndNeverCollide) {
  struct Case {
    std::string package;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const std::string z = "QB-0012 - Ann - Song";
  // The first .cdg and the first plain .mp3 take the zip's stem, folders are dropped and
  // extensions become lower case. What follows the first .cdg's old stem is kept: with "SONG.CDG"
  // first, "./dir/./SONG-2.Cdg" leaves "-2" and becomes "Z-2.cdg". A name already given out is
  // numbered from 2, so "c.cdg" becomes "Z (3).cdg". Names such as "cover.jpg", "dir/.." and
  // ".hidden" stay as they are.
  const Case cases[] = {
      {z + ".zip",
       {"Song.cdg", "Song.mp3", "Song (vocals).mp3", "Song (harmony).mp3", "extra/Notes.TXT", "cover.jpg"},
       {z + ".cdg", z + ".mp3", z + " (vocals).mp3", z + " (harmony).mp3", z + ".txt", "cover.jpg"}},
      {"/lib/Z.zip", {"track.cdg", "track.mp3", "vocals.mp3", "backing.mp3", "fourth.mp3", "fifth.MP3"},
       {"Z.cdg", "Z.mp3", "Z(vocals).mp3", "Z(harmony).mp3", "Z (2).mp3", "Z (3).mp3"}},
      {"Z.zip", {"a.cdg", "b.CDG", "c.cdg", "x.txt", "y.txt"}, {"Z.cdg", "Z (2).cdg", "Z (3).cdg", "Z.txt", "Z (2).txt"}},
      {"Z.zip", {"SONG.CDG", "Mix.MP3", "./dir/./SONG-2.Cdg", "dir/..", ".hidden"},
       {"Z.cdg", "Z.mp3", "Z-2.cdg", "dir/..", ".hidden"}},
      {"/a/Song", {"x.cdg", "x.mp3"}, {"Song.cdg", "Song.mp3"}},
      {"/a/.zip", {"x.cdg"}, {".zip.cdg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(renamed(c.package, c.names), c.expected) << c.package;
  // By contrast, a package called just ".zip" does have a stem: a leading dot starts no extension,
  // so the whole name counts and "x.cdg" becomes ".zip.cdg" above.
  EXPECT_EQ(renamed("/a/..", {"x.cdg"}), std::vector<std::string>{"x.cdg"}) << "no zip stem renames nothing";
}

class PackageRewriteTest : public ::testing::Test {
 protected:
  // The ampersand and the accented letters are there to be escaped: sent raw, the first would
  // split the query in two.
  RetitleRequest request(const fs::path& package) {
    return RetitleRequest{"key", package, "Ann & Bo", "Ünïcode Song", "QB-0012", "job-" + package.filename().string()};
  }
  // Lists everything in the package's folder, so a temporary file left by a rewrite shows up as an
  // extra name.
  std::vector<std::string> folder_names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_{"stems-rewrite"};
  FakeStemService fake_;
};

TEST_F(PackageRewriteTest, ARetitledPackageIsWrittenAnewAndReadsEverywhere) {
  const fs::path package = dir_ / "QB-0012 - Ann - Ünïcode Song.zip";
  // The old and the new .cdg are both eight bytes, as a rewrite demands. The .cdg has to be found
  // by its name and not by its size or place.
  make_zip(package, {{"Song.cdg", "CDG-OLD!"}, {"Song (vocals).mp3", "vocals"}, {"Song.mp3", std::string(5000, 'm')},
                     {"cover.jpg", "jpeg"}});
  fake_.script({{"POST /api/retitle", {{{"status", 200}, {"body", "CDG-NEW!"}}}}});
  Status s = import_package(fake_.service(), request(package));
  ASSERT_TRUE(s.ok()) << s.error();

  auto sent = fake_.requests_to("POST", "/api/retitle").at(0);
  // Form encoding: a space becomes "+", "&" becomes "%26", and "Ü" is sent as its two UTF-8 bytes,
  // "%C3%9C".
  EXPECT_EQ(sent["query"], "artist=Ann+%26+Bo&title=%C3%9Cn%C3%AFcode+Song&code=QB-0012");
  // Only the .cdg goes to the service, not the whole package.
  EXPECT_EQ(FakeStemService::body(sent), "CDG-OLD!");
  EXPECT_EQ(FakeStemService::header(sent, "Authorization"), "Bearer key");

  const std::string z = "QB-0012 - Ann - Ünïcode Song";
  // The members keep their order, and only the .cdg has new content.
  EXPECT_EQ(zip_members(package), (MemberList{{z + ".cdg", hex("CDG-NEW!")}, {z + " (vocals).mp3", hex("vocals")},
                                             {z + ".mp3", hex(std::string(5000, 'm'))}, {"cover.jpg", hex("jpeg")}}));
  // Reads the archive with a tool other than the one that wrote it. It needs unzip on the machine,
  // as the check further down needs zipinfo.
  EXPECT_NE(python("import subprocess,sys\nprint(subprocess.run([\"unzip\",\"-t\",sys.argv[1]],capture_output=True,text=True).stdout)",
                   {package.string()}).find("No errors detected"), std::string::npos);
  // Every member: Deflate, the one time of the rewrite, 0644, the UTF-8 flag where the
  // name is not ASCII.
  json infos = json::parse(python(
      "import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([[i.compress_type,list(i.date_time),i.external_attr>>16,bool(i.flag_bits&0x800),i.create_system]"
      " for i in z.infolist()]))",
      {package.string()}));
  for (const auto& info : infos) {
    // 8 is the zip format's number for Deflate.
    EXPECT_EQ(info[0], 8);
    EXPECT_EQ(info[1], infos[0][1]);
    EXPECT_NE(info[1][0], 2001);
    // The upper half of the external attributes holds the Unix mode: 0100000 marks a regular file,
    // 0644 its permissions. Readers take it as such because the creating system, checked next, is
    // 3 for Unix.
    EXPECT_EQ(info[2], 0100644);
    EXPECT_EQ(info[4], 3);
  }
  // Member 0 is named after the zip and so contains "Ü"; member 3 is "cover.jpg", plain ASCII, and
  // needs no flag.
  EXPECT_TRUE(infos[0][3]);
  EXPECT_FALSE(infos[3][3]);
  const std::string zipinfo = python("import subprocess,sys\nprint(subprocess.run([\"zipinfo\",\"-v\",sys.argv[1]],capture_output=True,text=True).stdout)",
                                     {package.string()});
  EXPECT_NE(zipinfo.find("compression method:                             deflated"), std::string::npos) << zipinfo;
  EXPECT_EQ(zipinfo.find("stored"), std::string::npos) << zipinfo;
  EXPECT_EQ(folder_names(), std::vector<std::string>{package.filename()}) << "no temporary file stays";
}

TEST_F(PackageRewriteTest, FolderEntriesOfThePackageStay) {
  const fs::path package = dir_ / "Z.zip";
  make_zip(package, {{"extra/", ""}, {"extra/Notes.TXT", "n"}, {"Song.cdg", "CDG-OLD!"}, {"Song.mp3", "m"}});
  fake_.script({{"POST /api/retitle", {{{"status", 200}, {"body", "CDG-NEW!"}}}}});
  Status s = import_package(fake_.service(), request(package));
  ASSERT_TRUE(s.ok()) << s.error();
  // "extra/" remains as an entry of its own, although its one file has moved out and is now
  // "Z.txt" at the top.
  EXPECT_EQ(zip_names(package), (std::vector<std::string>{"extra/", "Z.txt", "Z.cdg", "Z.mp3"}));
  json folder = json::parse(python("import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                                   "i=z.infolist()[0]\nprint(json.dumps([i.is_dir(),i.external_attr>>16,i.file_size]))",
                                   {package.string()}));
  // The entry must come back as a real folder: 040000 marks a directory, 0755 its permissions, and
  // it has no content.
  EXPECT_EQ(folder, json::array({true, 040755, 0}));
}

TEST_F(PackageRewriteTest, EveryFailureLeavesThePackageByteForByte) {
  struct Case {
    std::string label;
    // An entry with a third value of true is made as a folder even without a slash in its name.
    std::vector<Member> members;  // empty: not a zip at all
    json answer;
    std::string error;  // a prefix
  };
  // Longer than the 200 characters that the error message quotes, so that the cut can be seen.
  const std::string long_body(500, 'e');
  const Case cases[] = {
      {"short stream", {{"a.cdg", "12345678"}}, text_answer(200, "1234567"),
       "retitled CDG length mismatch — leaving zip untouched"},
      {"long stream", {{"a.cdg", "12345678"}}, text_answer(200, "123456789"),
       "retitled CDG length mismatch — leaving zip untouched"},
      {"refused", {{"a.cdg", "12345678"}}, text_answer(500, long_body),
       "retitle failed (HTTP 500): " + std::string(200, 'e')},
      {"no cdg", {{"a.mp3", "x"}, {"cdg", "y"}}, text_answer(200, ""), "zip has no .cdg"},
      // Written anew, a folder entry without a name would come back as "/".
      {"nameless folder", {{"", "", true}, {"a.cdg", "12345678"}}, text_answer(200, "ABCDEFGH"),
       "a zip member cannot be written without a name"},
      {"not a zip", {}, text_answer(200, ""), ""},
  };
  for (const Case& c : cases) {
    // Forgets the requests of the case before, so that the check at the end of the loop counts
    // this case's alone.
    fake_.reset();
    const fs::path package = dir_ / "Z.zip";
    // The text begins with "PK" as a zip does, so a look at the first two bytes is not enough to
    // turn it down.
    if (c.members.empty()) write_file(package, "PK but not really a zip archive");
    else make_zip(package, c.members);
    const std::string before = read_file(package);
    fake_.script({{"POST /api/retitle", {c.answer}}});
    Status s = import_package(fake_.service(), request(package));
    ASSERT_FALSE(s.ok()) << c.label;
    // Compared in full, because as a prefix the 200 characters would also match a message carrying
    // all 500.
    if (c.label == "refused") {
      EXPECT_EQ(s.error(), c.error);
    } else {
      EXPECT_TRUE(s.error().starts_with(c.error)) << c.label << ": " << s.error();
    }
    EXPECT_EQ(read_file(package), before) << c.label;
    // A failed rewrite must clear away its temporary file too.
    EXPECT_EQ(folder_names(), std::vector<std::string>{"Z.zip"}) << c.label;
    // These two fail on reading the package, before there is any .cdg to send. In "no cdg" the
    // member named "cdg" has no dot and does not count.
    if (c.label == "no cdg" || c.label == "not a zip") {
      EXPECT_TRUE(fake_.requests().empty()) << c.label;
    }
  }
}

TEST_F(PackageRewriteTest, APackageTooLargeToHoldIsRefusedUnread) {
  const fs::path package = dir_ / "bomb.zip";
  // Writes 65 pieces of 16 MiB, 1040 MiB of zeros in all, which deflate to a small file. They are
  // streamed so that the script need not hold them, and force_zip64 is given because the size is
  // not known beforehand. The package does have a .cdg, so it can't be refused for lacking one.
  python("import sys,zipfile\n"
         "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED,compresslevel=1)\n"
         "z.writestr(\"a.cdg\",b\"c\"*24)\n"
         "w=z.open(\"big.mp3\",\"w\",force_zip64=True)\n"
         "[w.write(bytes(1<<24)) for _ in range(65)]\n"
         "w.close(); z.close()",
         {package.string()});
  const std::string before = read_file(package);
  Status s = import_package(fake_.service(), request(package));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Package too large to rewrite: " + package.string());
  EXPECT_EQ(read_file(package), before);
  // The refusal comes before the service is asked for anything.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace tunevane::app::testing
