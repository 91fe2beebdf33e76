/*
 * Runs the clean-up of loose audio files and the audit of zip archives against real folders on
 * disk. The fixture builds one library with a file for each case, and cleanup_loose_files either
 * reports or carries out its plan on it: pairs are packed into a zip, lone audio files move to a
 * quarantine folder, and conflicts are skipped with a reason. The packed archives are then read by
 * outside tools and by audit_library. The tests need unzip, zipinfo, zip and python3 on the path.
 */
#include "catalog/library_maintenance.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "catalog_fixture.hpp"
#include "common/temp_dir.hpp"

namespace tunevane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

using testing::ToolRun;
ToolRun run(const std::string& command) { return testing::run_tool(command); }
std::string quoted(const fs::path& p) { return testing::shell_quoted(p); }

// Each test gets a new temporary folder holding the same tree, so a run that moves files cannot
// affect the next test. The tree needs a file system that tells upper from lower case, because
// Both.cdg and Both.CDG must exist side by side.
class LooseFileCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizes 50000 and 24000 come back in the Python listing below, as proof that the full
    // content survived packing.
    write_file(root_ / "Pop/Café - Song.MP3", std::string(50000, 'a'));
    write_file(root_ / "Pop/Café - Song.CDG", std::string(24000, 'g'));
    write_file(root_ / "Rock/80s/Lone.mp3", "lone");
    write_file(root_ / "Odd.mp3", "odd");
    write_file(root_ / "Odd.cDg", "odd graphics");  // a spelling that is not looked for
    write_file(root_ / "Both.mp3", "both");
    // With both spellings present the lower-case one is packed and the other stays in the library.
    // The two contents have the same length, so it is the entry name that shows which was chosen.
    write_file(root_ / "Both.cdg", "lower");
    write_file(root_ / "Both.CDG", "upper");
    write_file(root_ / "Taken.mp3", "taken");
    write_file(root_ / "Taken.cdg", "taken graphics");
    write_file(root_ / "Taken.zip", "already here");
    write_file(root_ / ".mp3", "no stem");
    write_file(root_ / "Song.mp3.bak", "backup");
    // A link to an audio file is neither packed nor moved, although its target is.
    fs::create_symlink(root_ / "Odd.mp3", root_ / "Link.mp3");
  }
  // Folder listings come in no fixed order, so reports with several entries are sorted before they
  // are compared.
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The quarantine lies beside the library root and not inside it, so files set aside are not
  // found again by a later clean-up or audit of that root.
  fs::path quarantine(const std::string& reason) { return dir_ / "Karaoke - Quarantine" / reason; }

  TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ must stay above root_, which
  // is built from it.
  fs::path root_ = dir_ / "Karaoke";
};

// The plan must equal that of the real run in the next test, including the conflict over
// Taken.zip, while neither a zip nor the quarantine folder appears on disk.
TEST_F(LooseFileCleanup, ADryRunReportsTheRealRunsChecksAndChangesNothing) {
  Result<CleanupReport> dry = cleanup_loose_files(root_.string(), true);
  ASSERT_TRUE(dry.ok()) << dry.error();
  EXPECT_EQ(sorted(dry->zipped), (std::vector<std::string>{"Both.mp3", "Pop/Café - Song.MP3"}));
  EXPECT_EQ(sorted(dry->moved), (std::vector<std::string>{"Odd.mp3", "Rock/80s/Lone.mp3"}));
  EXPECT_EQ(dry->skipped, std::vector<std::string>{"Taken.mp3 — \"Taken.zip\" already exists"});
  EXPECT_EQ(dry->moved_dir, quarantine("no-cdg").string());
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(fs::exists(dir_ / "Karaoke - Quarantine"));
  EXPECT_FALSE(fs::exists(root_ / "Both.zip"));
  EXPECT_TRUE(fs::exists(root_ / "Odd.mp3"));
}

TEST_F(LooseFileCleanup, PacksPairsThatOtherZipReadersAcceptAndSetsOriginalsAside) {
  // The host's own file of the name a fixed temporary name would have.
  write_file(root_ / "Both.zip.tmp", "the host's own");
  Result<CleanupReport> first = cleanup_loose_files(root_.string(), false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(sorted(first->zipped), (std::vector<std::string>{"Both.mp3", "Pop/Café - Song.MP3"}));
  EXPECT_EQ(sorted(first->moved), (std::vector<std::string>{"Odd.mp3", "Rock/80s/Lone.mp3"}));
  EXPECT_EQ(first->skipped, std::vector<std::string>{"Taken.mp3 — \"Taken.zip\" already exists"});

  const fs::path pop = root_ / "Pop/Café - Song.zip";
  ToolRun tested = run("unzip -t " + quoted(pop));
  EXPECT_EQ(tested.status, 0) << tested.output;
  EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
  // The labels are matched with zipinfo's exact column spacing, so the runs of blanks in these
  // texts matter.
  ToolRun info = run("zipinfo -v " + quoted(pop));
  EXPECT_EQ(info.status, 0) << info.output;
  for (const char* line : {"file system or operating system of origin:      Unix", "compression method:                             deflated",
                           "Unix file attributes (100644 octal):            -rw-r--r--"})
    EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
  // Names, order, the UTF-8 flag only where a name needs it, made by Unix, mode, Deflate.
  const std::string script =
      "import sys, zipfile\n"
      "for path in sys.argv[1:]:\n"
      "  z = zipfile.ZipFile(path)\n"
      "  assert z.testzip() is None\n"
      "  for i in z.infolist():\n"
      "    print(i.filename, i.flag_bits & 0x800, i.create_system, oct(i.external_attr >> 16), i.compress_type, len(z.read(i)))\n";
  write_file(dir_ / "check.py", script);
  ToolRun py = run("python3 " + quoted(dir_ / "check.py") + " " + quoted(pop) + " " + quoted(root_ / "Both.zip"));
  EXPECT_EQ(py.status, 0) << py.output;
  // Columns are name, UTF-8 flag, system, mode, method and unpacked size. For the accented names
  // the mask 0x800 leaves 2048, for plain ASCII names 0; system 3 is Unix and method 8 is Deflate.
  // The last sizes are the lengths of "both" and "lower". Audio comes before graphics in each
  // archive.
  EXPECT_EQ(py.output,
            "Café - Song.MP3 2048 3 0o100644 8 50000\n"
            "Café - Song.CDG 2048 3 0o100644 8 24000\n"
            "Both.mp3 0 3 0o100644 8 4\n"
            "Both.cdg 0 3 0o100644 8 5\n");

  // Originals keep their path relative to the root below the folder named for the reason, so files
  // of the same name from different folders do not collide.
  EXPECT_TRUE(fs::exists(quarantine("zipped-originals") / "Pop/Café - Song.MP3"));
  EXPECT_TRUE(fs::exists(quarantine("zipped-originals") / "Pop/Café - Song.CDG"));
  EXPECT_TRUE(fs::exists(quarantine("no-cdg") / "Rock/80s/Lone.mp3"));
  EXPECT_TRUE(fs::exists(root_ / "Both.CDG"));
  EXPECT_TRUE(fs::exists(root_ / "Odd.cDg"));
  EXPECT_EQ(testing::read_file(root_ / "Both.zip.tmp"), "the host's own");
  // No temporary file of the packing step may remain beside the finished archives.
  for (const fs::path& folder : {root_, root_ / "Pop"})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  // The packed archives, accented names and all, pass the audit; only the host's own
  // "Taken.zip" does not.
  Result<std::vector<AuditIssue>> audited = audit_library(root_.string());
  ASSERT_TRUE(audited.ok()) << audited.error();
  ASSERT_EQ(audited->size(), 1u);
  EXPECT_EQ((*audited)[0].filepath, "Taken.zip");
  for (const char* untouched : {".mp3", "Song.mp3.bak", "Taken.mp3", "Taken.cdg"})
    EXPECT_TRUE(fs::exists(root_ / untouched)) << untouched;
  // Odd.mp3 has gone to quarantine, so the link now dangles; fs::exists would follow it and return
  // false, while is_symlink looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(root_ / "Link.mp3"));

  // A repeated run finds nothing new to do: the packed and moved files are gone from the root, and
  // the skipped one is reported again.
  Result<CleanupReport> second = cleanup_loose_files(root_.string(), false);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->zipped.empty());
  EXPECT_TRUE(second->moved.empty());
  EXPECT_EQ(second->skipped, std::vector<std::string>{"Taken.mp3 — \"Taken.zip\" already exists"});
}

TEST_F(LooseFileCleanup, AnOccupiedQuarantineLeavesTheFileWhereItIs) {
  write_file(quarantine("no-cdg") / "Rock/80s/Lone.mp3", "earlier");
  Result<CleanupReport> report = cleanup_loose_files(root_.string(), false);
  ASSERT_TRUE(report.ok());
  const std::string expected = "Rock/80s/Lone.mp3 — move failed: \"" +
                               (quarantine("no-cdg") / "Rock/80s/Lone.mp3").string() + "\" already exists in quarantine";
  // Taken.mp3 is skipped in this tree as well, so the entry is searched for instead of comparing
  // the whole list.
  EXPECT_NE(std::find(report->skipped.begin(), report->skipped.end(), expected), report->skipped.end());
  EXPECT_TRUE(fs::exists(root_ / "Rock/80s/Lone.mp3"));
}

TEST(LibraryMaintenance, ARootThatIsNoFolderIsRefused) {
  TempDir dir;
  write_file(dir / "file", "x");
  for (const fs::path& root : {dir / "file", dir / "missing"}) {
    Result<CleanupReport> cleaned = cleanup_loose_files(root.string(), true);
    ASSERT_FALSE(cleaned.ok());
    EXPECT_EQ(cleaned.error(), "Library path is not a directory: " + root.string());
    Result<std::vector<AuditIssue>> audited = audit_library(root.string());
    ASSERT_FALSE(audited.ok());
    EXPECT_EQ(audited.error(), "Library path is not a directory: " + root.string());
  }
}

// Archives made by other programs, as hosts' libraries hold them.
TEST(LibraryAudit, ReportsWhatCannotPlayWithTheReason) {
  TempDir dir;
  const fs::path root = dir / "Karaoke";
  const fs::path src = dir / "src";
  write_file(src / "S.mp3", "audio");
  write_file(src / "S.cdg", std::string(3000, 'g'));
  write_file(src / "Empty.cdg", "");
  // The shell commands below write into these folders and do not create them.
  fs::create_directories(root / "Deep/er");
  // Running zip inside the source folder keeps folder names out of the archive entries.
  const std::string in_src = "cd " + quoted(src) + " && ";
  // The order counts: Truncated.zip is cut from the first 100 bytes of Good.zip, which must exist
  // by then.
  for (const std::string& command :
       {in_src + "zip -q -e -P secret " + quoted(root / "Encrypted.zip") + " S.mp3 S.cdg",
        in_src + "zip -q -Z bzip2 " + quoted(root / "Deep/er/Bzip2.ZIP") + " S.mp3 S.cdg",
        in_src + "zip -q " + quoted(root / "Good.zip") + " S.mp3 S.cdg",
        in_src + "zip -q " + quoted(root / "OnlyGraphics.zip") + " S.cdg",
        "python3 -c \"import zipfile; z = zipfile.ZipFile('" + (root / "Beyoncé - Halo.zip").string() +
            "', 'w'); [z.write('" + src.string() + "/' + n, 'Beyoncé - Halo.' + n[2:]) for n in ('S.mp3', 'S.cdg')]\"",
        in_src + "zip -q " + quoted(root / "EmptyGraphics.zip") + " S.mp3 Empty.cdg",
        "python3 -c \"import zipfile; z = zipfile.ZipFile('" + (root / "Lzma.zip").string() +
            "', 'w'); [z.write('" + src.string() + "/' + n, n, compress_type=zipfile.ZIP_LZMA) for n in ('S.mp3', 'S.cdg')]\"",
        "head -c 100 " + quoted(root / "Good.zip") + " > " + quoted(root / "Truncated.zip"),
        "echo 'not an archive' > " + quoted(root / "Fake.zip")}) {
    ToolRun made = run(command);
    // Stops at once if a tool is absent or fails, since the audit result would otherwise be
    // compared for a library that was never built.
    ASSERT_EQ(made.status, 0) << command << "\n" << made.output;
  }
  fs::create_symlink(root / "Fake.zip", root / "Link.zip");

  Result<std::vector<AuditIssue>> audited = audit_library(root.string());
  ASSERT_TRUE(audited.ok()) << audited.error();
  std::map<std::string, std::string> rows;
  for (const AuditIssue& issue : *audited) rows[issue.filepath] = issue.reason;
  // Good.zip, the accented archive and the bzip2 and LZMA ones give no row, so those compression
  // methods count as playable. Link.zip gives none either, though its target does.
  EXPECT_EQ(rows, (std::map<std::string, std::string>{
                      {"Encrypted.zip", "corrupt entry: Passphrase required for this entry"},
                      {"OnlyGraphics.zip", "zip has no MP3 audio (or it's empty)"},
                      {"EmptyGraphics.zip", "zip has no CDG lyrics (or it's empty)"},
                      {"Truncated.zip", "zip unreadable: Unrecognized archive format"},
                      {"Fake.zip", "zip unreadable: Unrecognized archive format"},
                  }));
  EXPECT_EQ(audit_issues_json(*audited)[0].begin().key(), "filepath");
}

}  // namespace
}  // namespace tunevane::catalog
