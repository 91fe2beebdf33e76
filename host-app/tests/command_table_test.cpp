/*
 * Checks the table that describes each command: its name, run mode, failure handling, parameters
 * and kind of answer. The tests walk all_commands() for rules that hold for the whole table, and
 * use find_command() to pin single rows. Several totals are exact, so adding, removing or
 * reclassifying a command means changing them together: 167 immediate commands and 111 tasks make
 * 278, and the tasks divide again by how a failure is reported. Nothing is executed here, as the
 * tests read only the table's data.
 */
#include "host-app/command_table.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

namespace tunevane::app {
namespace {

// The totals catch a row that was dropped or given the other run mode, while the set catches a
// repeated name.
TEST(CommandTable, HoldsEveryCommandOnceWithItsRunMode) {
  auto commands = all_commands();
  ASSERT_EQ(commands.size(), 278u);
  size_t now = 0, task = 0;
  std::set<std::string_view> names;
  for (const CommandSpec& c : commands) {
    EXPECT_TRUE(names.insert(c.name).second) << "listed twice: " << c.name;
    // Names have 7 to 31 bytes, and none has exactly 28. The lookup test below tries refused names
    // of 7, 28 and 32 bytes, at and past these limits.
    EXPECT_GE(c.name.size(), 7u) << c.name;
    EXPECT_LE(c.name.size(), 31u) << c.name;
    EXPECT_NE(c.name.size(), 28u) << c.name;
    // The cast matters because islower and isdigit are undefined for a negative char, which a byte
    // beyond ASCII may be.
    for (char ch : c.name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(ch)) || ch == '_' || std::isdigit(static_cast<unsigned char>(ch))) << c.name;
    (c.run == RunMode::Now ? now : task)++;
  }
  // The two settings commands are tasks: a key's read may wait on the keyring.
  EXPECT_EQ(now, 167u);
  EXPECT_EQ(task, 111u);
  EXPECT_EQ(find_command("get_app_setting")->run, RunMode::Task);
  EXPECT_EQ(find_command("set_app_setting")->run, RunMode::Task);
}

// An immediate command must be marked NotATask, and a task must have one of the other three kinds.
// The totals add up: 96 with a blocking step and 15 without make the 111 tasks counted above, and
// 5 of the 96 give the description alone, leaving 91 with a label.
TEST(CommandTable, TaskCommandsCarryTheirFailureHandling) {
  size_t labelled = 0, alone = 0, without = 0;
  for (const CommandSpec& c : all_commands()) {
    if (c.run == RunMode::Now) {
      EXPECT_EQ(c.blocking, BlockingStep::NotATask) << c.name;
      continue;
    }
    switch (c.blocking) {
      case BlockingStep::Labelled: {
        ++labelled;
        // A label must hold exactly one "{}", the place where the failure's own text goes. The
        // second search starts one past the first match, so a label with two places fails.
        size_t at = c.failure_label.find("{}");
        EXPECT_NE(at, std::string_view::npos) << c.name;
        EXPECT_EQ(c.failure_label.find("{}", at + 1), std::string_view::npos) << c.name;
        break;
      }
      case BlockingStep::DescriptionAlone: ++alone; break;
      case BlockingStep::None:
        ++without;
        EXPECT_EQ(c.name.substr(0, 3), "qb_") << "only cloud commands run without a blocking step: " << c.name;
        break;
      case BlockingStep::NotATask: ADD_FAILURE() << c.name << " is a task without failure handling"; break;
    }
  }
  EXPECT_EQ(labelled + alone, 96u);
  EXPECT_EQ(alone, 5u);
  EXPECT_EQ(without, 15u);
  EXPECT_EQ(find_command("audit_library_cmd")->failure_label, "Audit task failed: {}");
  EXPECT_EQ(find_command("search_break_track_library_cmd")->failure_label, "Break library search task failed: {}");
  EXPECT_EQ(find_command("hotspot_control")->blocking, BlockingStep::DescriptionAlone);
}

// Within a row, states come before arguments. A state kind may go by several keys, but only those
// listed here; an argument key must be camelCase and unique within its command.
TEST(CommandTable, ParametersListStatesFirstUnderTheirKnownKeys) {
  // The keys under which commands may name each state.
  const std::map<StateKind, std::set<std::string_view>> keys = {
      {StateKind::DbState, {"dbState", "state", "db", "dbPath"}},
      {StateKind::LineShow, {"state", "session"}},
      {StateKind::LocalServerState, {"serverState", "state"}},
      {StateKind::DjHostState, {"state"}},
      {StateKind::LibraryWatcherState, {"watcherState", "watcher", "state"}},
      {StateKind::SongFilesState, {"songFiles"}},
      {StateKind::AudioState, {"state", "audio"}},
      {StateKind::CompletionSettings, {"btState", "state"}},
      {StateKind::ResumeState, {"resumeState"}},
      {StateKind::ActiveGigState, {"activeGig"}},
      {StateKind::PendingRequestsState, {"pendingRequests"}},
      {StateKind::PreviewState, {"state"}},
      {StateKind::QbQueueState, {"state"}},
      {StateKind::IdentifyState, {"identify"}},
      {StateKind::ReservedNames, {"reserved"}},
      {StateKind::ShowGeneration, {"generation"}},
      {StateKind::RecoveryNoteState, {"note"}},
  };
  for (const CommandSpec& c : all_commands()) {
    bool seen_argument = false;
    std::set<std::string_view> arg_keys;
    for (const Param& p : c.params) {
      if (p.kind == ParamKind::State) {
        EXPECT_FALSE(seen_argument) << c.name << ": state " << p.key << " after an argument";
        // at() throws for a state kind missing from the map, so a new kind used by a command fails
        // this test until its keys are added above.
        EXPECT_TRUE(keys.at(p.state).count(p.key)) << c.name << ": " << p.key;
      } else {
        seen_argument = true;
        EXPECT_TRUE(arg_keys.insert(p.key).second) << c.name << ": " << p.key;
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(p.key[0]))) << c.name << ": " << p.key;
        EXPECT_EQ(p.key.find('_'), std::string_view::npos) << c.name << ": keys are camelCase: " << p.key;
        // Both sides must agree: a record or record list argument names its record kind, and any
        // other parameter that isn't a state has None.
        EXPECT_EQ(p.kind == ParamKind::Argument && (p.type == ArgType::Record || p.type == ArgType::RecordList),
                  p.record != RecordKind::None)
            << c.name << ": " << p.key;
      }
    }
  }
}

TEST(CommandTable, RowsWithSpecialShapes) {
  const CommandSpec* fx = find_command("dj_set_fx");
  ASSERT_NE(fx, nullptr);
  // Fifteen parameters, so index 14 is the last one. Checking its key there also pins the order of
  // the row's end.
  ASSERT_EQ(fx->params.size(), 15u);
  EXPECT_EQ(fx->params[14].key, "flangerOn");
  EXPECT_FALSE(fx->params[14].optional);

  const CommandSpec* aux = find_command("dj_aux_push");
  ASSERT_NE(aux, nullptr);
  EXPECT_TRUE(aux->raw_body);
  EXPECT_EQ(find_command("dj_read_audio_file")->answer, AnswerKind::Bytes);
  EXPECT_EQ(find_command("qb_cloud_stem")->answer, AnswerKind::Object);

  const CommandSpec* add = find_command("add_song_request");
  ASSERT_NE(add, nullptr);
  std::string optional_keys;
  // Collects the optional keys in table order, so the comparison fails on a missing key, an extra
  // one, or a changed order.
  for (const Param& p : add->params)
    if (p.optional) optional_keys += std::string(p.key) + " ";
  EXPECT_EQ(optional_keys, "requesterName forceDuplicate rotationReservationId ");

  const CommandSpec* request_song = find_command("get_request_song");
  // States come first, so with a state at index 3 and requestId at index 4, this command takes
  // four states and a single argument.
  ASSERT_EQ(request_song->params.size(), 5u);
  EXPECT_EQ(request_song->params[3].state, StateKind::DbState);
  EXPECT_EQ(request_song->params[4].key, "requestId");
}

TEST(CommandTable, LookupIsExactByteForByte) {
  for (const CommandSpec& c : all_commands()) {
    const CommandSpec* found = find_command(c.name);
    // Compares addresses, not contents: the lookup must return the table's own row.
    // command_index() must then lead back to that same row.
    ASSERT_EQ(found, &c) << c.name;
    EXPECT_EQ(&all_commands()[command_index(c)], &c);
  }
  const char* refused[] = {"",
                           "Get_singers",
                           "get_singers ",
                           " get_singers",
                           "get_singer",
                           "get_singersx",
                           "GET_SINGERS",
                           "add_sin",               // 7 bytes, no such name
                           "abcdefghijklmnopqrstuvwxyz01",  // 28 bytes
                           "abcdefghijklmnopqrstuvwxyz012345"};
  for (const char* name : refused) EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  // The explicit length of 12 takes in the NUL after the 11 letters. A comparison that stopped at
  // the NUL would wrongly accept this name.
  EXPECT_EQ(find_command(std::string_view("get_singers\0", 12)), nullptr);
}

}  // namespace
}  // namespace tunevane::app
