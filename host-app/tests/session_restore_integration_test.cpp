// The start-up restore against real files: which files are taken back, which are set
// aside and with what diagnostic line and note, and what a taken-back show looks like.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "host-app/persistence/session_restore.hpp"
#include "session_test_support.hpp"

namespace tunevane::app::persistence {
namespace {

namespace fs = std::filesystem;
using testing::at_seconds;
using testing::kShowStart;
using testing::read_file;
using testing::write_file;

constexpr const char* kStamp = "20260301-200000";  // kShowStart in UTC
const std::string kUnreadable = "Your previous session file was unreadable.";
const std::string kRoundsEra =
    "Your previous session used the old rounds-based rotation, which this version can't convert.";

struct Restore {
  TempDir dir;
  std::vector<std::string> lines;
  UtcTime now = at_seconds(kShowStart);

  fs::path session() const { return dir / "session_state.json"; }
  fs::path set_aside(const std::string& suffix = "") const {
    return dir / ("session_state.corrupt-" + std::string(kStamp) + suffix + ".json");
  }
  RestoreOptions options() {
    return RestoreOptions{[this] { return now; }, [this](std::string_view l) { lines.emplace_back(l); }};
  }
  RestoredSession run() { return restore_session_state(session(), options()); }
  std::string moved_note(const std::string& reason, const std::string& suffix = "") const {
    return reason + " Your last show could not be restored \u2014 the old file was saved as " +
           set_aside(suffix).string() + " and a fresh show started.";
  }
};

const std::string kShow =
    R"({"line":{"slots":[]},"performed_log":{"entries":[]},"duplicate_policy":{"mode":"off"},"kj_name":"Kay"})";

struct FileCase {
  std::string name;
  std::string content;
  std::string log;     // the diagnostic line, or a part of it; empty: restored without one
  std::string reason;  // the note's first sentence; empty: no note
};

TEST(SessionRestore, EachKindOfFileEndsAsThePartsSay) {
  const std::string newer_reason =
      "Your previous session was saved by a newer version of Tunevane (schema 4, this build understands 3).";
  const std::string unreadable = "Ignoring unreadable session_state.json: ";
  const std::string rounds = "Ignoring rounds-era session_state.json (schema ";
  const FileCase cases[] = {
      {"empty", "", unreadable + "EOF while parsing a value at line 1 column 1", kUnreadable},
      {"blanks", " \n\t\n", unreadable + "EOF while parsing a value at line 3 column 1", kUnreadable},
      {"empty object", "{}", unreadable + "missing field `show` at line 1 column 3", kUnreadable},
      {"not json", "{\"show\":", unreadable + "EOF while parsing a value", kUnreadable},
      {"not UTF-8", "{\"schema_version\":3,\"show\":" + kShow + ",\"x\":\"\xFF\"}", unreadable + "invalid UTF-8",
       kUnreadable},
      {"no schema", "{\"show\":" + kShow + "}",
       rounds + "1) \u2014 the Line rotation starts fresh", kRoundsEra},
      {"schema 0", "{\"schema_version\":0,\"show\":" + kShow + "}", rounds + "0) \u2014 the Line rotation starts fresh",
       kRoundsEra},
      {"schema 1", "{\"schema_version\":1,\"show\":" + kShow + "}", rounds + "1)", kRoundsEra},
      {"schema 2", "{\"schema_version\":2,\"show\":" + kShow + "}", "", ""},
      {"schema 3", "{\"schema_version\":3,\"show\":" + kShow + "}", "", ""},
      {"schema 4", "{\"schema_version\":4,\"show\":" + kShow + "}",
       "Ignoring session_state.json with newer schema 4 (this build understands 3) \u2014 was the app downgraded?",
       newer_reason},
      {"newer and unreadable", "{\"schema_version\":4,\"show\":{\"line\":{}}}",
       unreadable + "missing field `slots`", kUnreadable},
      {"schema -1", "{\"schema_version\":-1,\"show\":" + kShow + "}", unreadable + "invalid value: integer `-1`",
       kUnreadable},
      {"schema 1.5", "{\"schema_version\":1.5,\"show\":" + kShow + "}", unreadable + "invalid type: floating point `1.5`", kUnreadable},
      {"schema \"3\"", "{\"schema_version\":\"3\",\"show\":" + kShow + "}", unreadable + "invalid type: string \"3\"", kUnreadable},
      {"unknown keys", "{\"schema_version\":3,\"from_the_future\":[1,{}],\"show\":" + kShow + "}", "", ""},
      {"trailing data", "{\"schema_version\":3,\"show\":" + kShow + "} {}", unreadable + "trailing characters",
       kUnreadable},
      {"repeated key", "{\"schema_version\":3,\"show\":" + kShow + ",\"show\":" + kShow + "}",
       unreadable + "duplicate field `show`", kUnreadable},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restore r;
    write_file(r.session(), c.content);
    RestoredSession restored = r.run();
    if (c.log.empty()) {
      EXPECT_TRUE(r.lines.empty()) << r.lines.front();
      EXPECT_FALSE(restored.recovery_note.has_value());
      EXPECT_EQ(restored.show.kj_name, "Kay");
      EXPECT_EQ(read_file(r.session()), c.content) << "an accepted file stays where it is";
      continue;
    }
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].find(c.log), 0u) << r.lines[0];
    EXPECT_EQ(restored.recovery_note, r.moved_note(c.reason));
    EXPECT_FALSE(restored.unusable_file_in_place);
    EXPECT_FALSE(fs::exists(r.session()));
    EXPECT_EQ(read_file(r.set_aside()), c.content) << "the file is set aside whole";
    EXPECT_EQ(restored.show, rotation::LineShow{}) << "a fresh show";
  }
}

TEST(SessionRestore, NoFileMeansAFreshShowAndNothingElse) {
  Restore r;
  RestoredSession restored = r.run();
  EXPECT_EQ(restored.show, rotation::LineShow{});
  EXPECT_FALSE(restored.recovery_note.has_value());
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(fs::is_empty(r.dir.path()));
  // Nor when the folder itself is missing.
  EXPECT_FALSE(restore_session_state(r.dir / "gone" / "session_state.json", r.options()).recovery_note);
  EXPECT_TRUE(r.lines.empty());
}

TEST(SessionRestore, AFileThatCannotBeReadIsSetAsideNotLeftForTheAutosave) {
  Restore r;
  fs::create_directory(r.session());
  write_file(r.session() / "inside", "x");
  RestoredSession restored = r.run();
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "Ignoring unreadable session_state.json: could not read it: Is a directory (os error 21)");
  EXPECT_EQ(restored.recovery_note, r.moved_note(kUnreadable));
  EXPECT_EQ(read_file(r.set_aside() / "inside"), "x");
}

TEST(SessionRestore, AFileFarTooLargeForAShowIsSetAsideWithoutReadingIt) {
  Restore r;
  // Sparse: terabytes on paper, nothing on the disk. Read whole, it would end the
  // program at every start.
  write_file(r.session(), "");
  fs::resize_file(r.session(), uintmax_t{2} << 40);
  RestoredSession restored = r.run();
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0],
            "Ignoring unreadable session_state.json: could not read it: 2199023255552 bytes, more than a session "
            "file holds (at most 268435456)");
  EXPECT_EQ(restored.recovery_note, r.moved_note(kUnreadable));
  EXPECT_EQ(fs::file_size(r.set_aside()), uintmax_t{2} << 40);
  EXPECT_FALSE(fs::exists(r.session()));
}

TEST(SessionRestore, TwoFilesSetAsideInOneSecondKeepDistinctNames) {
  Restore r;
  write_file(r.session(), "first");
  (void)r.run();
  write_file(r.session(), "second");
  RestoredSession second = r.run();
  write_file(r.session(), "third");
  (void)r.run();
  EXPECT_EQ(read_file(r.set_aside()), "first");
  EXPECT_EQ(read_file(r.set_aside("-2")), "second");
  EXPECT_EQ(read_file(r.set_aside("-3")), "third");
  EXPECT_EQ(second.recovery_note, r.moved_note(kUnreadable, "-2"));
}

TEST(SessionRestore, WhenTheFileCannotBeSetAsideItStaysAndTheNoteSaysSo) {
  Restore r;
  // Every name the file could be set aside under is taken.
  write_file(r.set_aside(), "");
  for (int i = 2; i <= 1000; ++i) write_file(r.set_aside("-" + std::to_string(i)), "");
  write_file(r.session(), "garbage");
  RestoredSession restored = r.run();
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].find("Ignoring unreadable session_state.json: "), 0u);
  EXPECT_EQ(r.lines[1], "Could not quarantine bad session_state.json: File exists (os error 17)");
  EXPECT_EQ(restored.recovery_note, kUnreadable + " A fresh show started.");
  EXPECT_TRUE(restored.unusable_file_in_place);
  EXPECT_EQ(read_file(r.session()), "garbage");
  EXPECT_EQ(read_file(r.set_aside()), "") << "no earlier copy is overwritten";
}

TEST(SessionRestore, TheSetAsideNameIsInUtcWhateverTheLocalZone) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  Restore r;
  r.now = UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(2) +
                  std::chrono::minutes(30) + std::chrono::seconds(5));
  write_file(r.session(), "x");
  (void)r.run();
  EXPECT_TRUE(fs::exists(r.dir / "session_state.corrupt-20260301-023005.json"));
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// A show saved in the middle of a song: the turn is taken back, the song returns to its
// singer, and only the resumable turn remembers it.
TEST(SessionRestore, ATurnInProgressIsTakenBackAndTheRequestsReconciled) {
  Restore r;
  PersistedShowState saved = testing::rich_session();
  saved.show.line.incoming_reservations["k-orphan"] = {"nobody"};
  write_file(r.session(), encode_session(saved));
  RestoredSession restored = r.run();
  ASSERT_TRUE(r.lines.empty()) << r.lines.front();
  const rotation::Line& line = restored.show.line;
  EXPECT_FALSE(line.in_progress.has_value());
  const rotation::LineEntry* ann = line.entry(testing::singer_id(1));
  ASSERT_NE(ann, nullptr);
  ASSERT_FALSE(ann->pocket.empty());
  EXPECT_EQ(ann->pocket.front(), testing::line_song(6)) << "the interrupted song is Ann's next again";
  EXPECT_EQ(restored.show.current_applause, 0u);
  EXPECT_EQ(restored.resumable_turn, saved.resumable_turn);
  EXPECT_EQ(restored.song_files, saved.song_files);
  EXPECT_EQ(restored.deck_paths, saved.deck_paths);
  EXPECT_EQ(restored.pending_requests, saved.pending_requests);
  EXPECT_TRUE(line.incoming_reservations.contains("k-wait"));
  EXPECT_TRUE(line.incoming_reservations.contains("k-cy"));
  EXPECT_FALSE(line.incoming_reservations.contains("k-orphan")) << "no held request names it";
  EXPECT_TRUE(line.settled_reservations.contains("k-orphan"));
  EXPECT_EQ(read_file(r.session()), encode_session(saved)) << "the file itself is left as it was";
}

TEST(SessionRestore, AGroupTurnInProgressIsDropped) {
  Restore r;
  PersistedShowState saved;
  rotation::Line& line = saved.show.line;
  line.slots.push_back(rotation::Slot(rotation::Block{testing::request_id(10), testing::line_song(10),
                                                      {testing::entry(1, "Ann"), testing::entry(2, "Bob")},
                                                      std::nullopt}));
  line.in_progress = rotation::Turn{rotation::TurnKind::group(testing::request_id(10)), testing::line_song(10),
                                    {testing::singer_id(1), testing::singer_id(2)}};
  saved.show.current_applause = 12;
  write_file(r.session(), encode_session(saved));
  RestoredSession restored = r.run();
  EXPECT_FALSE(restored.show.line.in_progress.has_value());
  EXPECT_EQ(restored.show.current_applause, 0u);
  for (const auto& slot : restored.show.line.slots)
    for (const auto& e : slot.entries())
      for (const auto& s : e.pocket) EXPECT_NE(s.request_id, testing::request_id(10));
}

// A stored turn the engine cannot give back (no performer) must not stop the start-up.
TEST(SessionRestore, ABrokenStoredTurnEndsInAUsableShow) {
  Restore r;
  write_file(r.session(),
             R"({"schema_version":3,"show":{"line":{"slots":[],"in_progress":{"kind":"Solo","song":{"request_id":")" +
                 testing::request_id(1).to_string() + R"(","song_id":")" + testing::song_id(1).to_string() +
                 R"(","label":"x"},"performers":[]}},"performed_log":{"entries":[]},"duplicate_policy":{"mode":"off"}}})");
  RestoredSession restored = r.run();
  EXPECT_FALSE(restored.show.line.in_progress.has_value());
  EXPECT_FALSE(restored.recovery_note.has_value());
}

}  // namespace
}  // namespace tunevane::app::persistence
