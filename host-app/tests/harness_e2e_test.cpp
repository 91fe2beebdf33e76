// Drives the real tunevane-harness program through its standard input and output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"

extern char** environ;

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the harness printed, split as a reader of its output must: events come from
// background threads as well (the idle "playback-info" among them) and may stand between
// any two answers, so only the answers' count and order are the calls'.
struct HarnessRun {
  int exit_code = -1;
  std::vector<json> answers;  // in the order printed
  std::vector<json> events;
  std::string output;         // every line, for the failure messages

  // The answer line of call `id`.
  json answer(const json& id) const {
    for (const json& l : answers)
      if (l["id"] == id) return l;
    return nullptr;
  }
};

bool is_event_line(const json& line) {
  return line.is_object() && line.size() == 2 && line.contains("event") && line["event"].is_string() &&
         line.contains("payload");
}

// The harness is built beside this test program.
fs::path harness_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "tunevane-harness"; }

// `env`: the program's environment; empty: this one's.
HarnessRun run_harness(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::string>& env = {}) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string program = harness_path().string();
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  HarnessRun run;
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  EXPECT_EQ(rc, 0) << "could not start " << program;
  if (rc != 0) return run;
  // The inputs are small: they fit the pipe, so writing all before reading cannot block.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = output.substr(start, nl - start);
    json parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << line;
    if (is_event_line(parsed)) {
      run.events.push_back(parsed);
      continue;
    }
    EXPECT_TRUE(parsed.is_object() && parsed.contains("id") && (parsed.contains("ok") || parsed.contains("err")))
        << "neither an answer nor an event: " << line;
    run.answers.push_back(parsed);
  }
  EXPECT_EQ(start, output.size()) << "output ends without a line feed";
  run.output = std::move(output);
  return run;
}

std::string lines(std::initializer_list<json> calls) {
  std::string text;
  for (const json& c : calls) text += c.dump() + "\n";
  return text;
}

std::map<std::string, std::string> setting_rows(const fs::path& db) {
  auto conn = catalog::Connection::open(db.string());
  EXPECT_TRUE(conn.ok());
  std::map<std::string, std::string> rows;
  auto stmt = conn->prepare("SELECT key, value FROM app_settings");
  EXPECT_TRUE(stmt.ok());
  while (*stmt->step()) rows[stmt->column_text(0)] = stmt->column_text(1);
  return rows;
}

TEST(Harness, AnswersCommandsOnAFreshDataDirectory) {
  TempDir dir;
  const fs::path data = dir / "fresh";
  HarnessRun run = run_harness({"--data-dir", data.string(), "--memory-secrets"},
                        lines({{{"id", 1}, {"cmd", "add_singer"}, {"args", json::object()}},
                               {{"id", 2},
                                {"cmd", "set_app_setting"},
                                {"args", {{"key", "automix_allow_same_artist"}, {"value", "TRUE"}}}},
                               {{"id", 3}, {"cmd", "get_app_setting"}, {"args", {{"key", "automix_allow_same_artist"}}}},
                               {{"id", 4}, {"cmd", "get_app_setting"}, {"args", {{"key", "library_path"}}}},
                               {{"id", 5}, {"cmd", "get_singers "}, {"args", json::object()}},
                               {{"id", "six"}, {"cmd", "get_song_count_cmd"}}}));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.answer(1), (json{{"id", 1},
                                 {"err", "invalid args `name` for command `add_singer`: command add_singer missing "
                                         "required key name"}}));
  EXPECT_EQ(run.answer(2), (json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_EQ(run.answer(3), (json{{"id", 3}, {"ok", "TRUE"}}));
  EXPECT_EQ(run.answer(4), (json{{"id", 4}, {"err", "unknown app setting: library_path"}}));
  EXPECT_EQ(run.answer(5), (json{{"id", 5}, {"err", "Command get_singers  not found"}}));
  EXPECT_EQ(run.answer("six"), (json{{"id", "six"}, {"ok", 0}}));
  EXPECT_EQ(run.answers.size(), 6u) << run.output;

  EXPECT_EQ(setting_rows(data / "karaoke_catalog.db"),
            (std::map<std::string, std::string>{{"automix_allow_same_artist", "TRUE"},
                                                {"break_playlist_unified_v1", "1"}}));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A data folder the user made keeps its mode, the catalog in it is made private, and a
// folder that cannot be made stops the start rather than scattering files elsewhere.
TEST(Harness, TheDataFolderIsTheUsersAndNeverSilentlyAnother) {
  TempDir dir;
  const fs::path data = dir / "mine";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0750);
  { std::ofstream(data / "karaoke_catalog.db"); }
  ::chmod((data / "karaoke_catalog.db").c_str(), 0644);
  HarnessRun run = run_harness({"--data-dir", data.string(), "--memory-secrets"}, "");
  EXPECT_EQ(run.exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((data / "karaoke_catalog.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  { std::ofstream(dir / "a-file"); }
  HarnessRun refused = run_harness({"--data-dir", (dir / "a-file" / "data").string(), "--memory-secrets"}, "");
  EXPECT_EQ(refused.exit_code, 101);
  EXPECT_FALSE(fs::exists(fs::current_path() / "karaoke_catalog.db")) << "nothing falls back to the working folder";
}

TEST(Harness, BadLinesAreAnsweredAndTheRestGoOn) {
  TempDir dir;
  std::string input = "not json\n";
  input += R"({"id":1,"cmd":"get_app_setting","args":{"key":"dj_profiles","key":"x"}})" "\n";
  input += R"({"id":2,"args":{}})" "\n";
  input += R"({"id":3,"cmd":"add_singer","raw":"AQID"})" "\n";
  input += R"({"id":4,"cmd":"get_app_setting","args":{"key":"dj_profiles"}})" "\n";
  // Recovering the id of a refused line must not walk a hostile id to its end.
  input += R"({"id":)" + std::string(50'000, '[') + std::string(50'000, ']') + R"(,"cmd":"add_singer"})" "\n";
  input += R"({"id":[5],"cmd":"add_singer","cmd":"x"})" "\n";
  HarnessRun run = run_harness({"--data-dir", (dir / "d").string(), "--memory-secrets"}, input);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), 7u) << run.output;
  // Lines refused before their id is known answer with none, in the order they came; the
  // settings are answered off the reading thread, so their place among the answers varies.
  std::vector<json> unnamed;
  for (const json& answer : run.answers)
    if (answer["id"] == nullptr) unnamed.push_back(answer);
  ASSERT_EQ(unnamed.size(), 2u) << run.output;
  EXPECT_NE(unnamed[0]["err"].get<std::string>().find("invalid request line"), std::string::npos);
  EXPECT_NE(run.answer(1)["err"].get<std::string>().find("duplicate key"), std::string::npos) << run.answer(1);
  EXPECT_TRUE(run.answer(2).contains("err"));
  EXPECT_EQ(run.answer(3)["err"], "invalid args `name` for command `add_singer`: command add_singer expected a value "
                                  "for key name but the IPC call used a bytes payload");
  EXPECT_EQ(run.answer(4), (json{{"id", 4}, {"ok", nullptr}}));
  EXPECT_NE(unnamed[1]["err"].get<std::string>().find("nesting too deep"), std::string::npos) << unnamed[1];
  EXPECT_NE(run.answer(json::array({5}))["err"].get<std::string>().find("duplicate key \"cmd\""), std::string::npos);
}

// A batch for the upload queue that cannot be read whole, wherever in it the fault lies,
// queues none of its songs: not in the list, not in the file, not in any event.
TEST(Harness, AnUploadBatchItCannotReadWholeQueuesNothing) {
  TempDir dir;
  const fs::path data = dir / "d";
  struct Case {
    const char* items;  // the argument's text as the caller wrote it
    const char* refusal;
  };
  const Case cases[] = {
      {R"([{"path":"/a.mp3","artist":null}])", "element 0: field `artist`: invalid type: null"},
      {R"([{"path":"/a.mp3"},{"path":"/b.mp3","title":null}])", "element 1: field `title`: invalid type: null"},
      {R"([{"path":"/a.mp3"},{"path":null}])", "element 1: field `path`: invalid type: null"},
      {R"([{"path":"/a.mp3","hq":"yes"}])", "element 0: field `hq`: invalid type: string"},
      {R"([{"path":"/a.mp3"},{"path":"/b.mp3","title_screen":7}])", "element 1: field `title_screen`: invalid type"},
      {R"([{"path":"/a.mp3"},["/b.mp3",5]])", "element 1: field `artist`: invalid type"},
      {R"([{"path":"/a.mp3"},7])", "element 1: invalid type"},
      {R"([{"path":"/a.mp3","path":"/b.mp3"}])", "duplicate key"},
      {R"([{"path":"/a.mp3"},{"path":"/b.mp3","hq":true,"hq":false}])", "duplicate key"},
  };
  std::string input = R"({"id":0,"cmd":"qb_queue_add","args":{"items":[{"path":"/songs/kept.mp3"}]}})" "\n";
  for (size_t i = 0; i < std::size(cases); ++i)
    input += R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":"qb_queue_add","args":{"items":)" + cases[i].items + "}}\n";
  input += R"({"id":100,"cmd":"qb_queue_list","args":{}})" "\n";
  HarnessRun run = run_harness({"--data-dir", data.string(), "--memory-secrets"}, input);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json answer = run.answer(static_cast<int>(i + 1));
    ASSERT_TRUE(answer.contains("err")) << cases[i].items << ": " << answer;
    const std::string text = answer["err"].get<std::string>();
    EXPECT_NE(text.find(cases[i].refusal), std::string::npos) << cases[i].items << ": " << text;
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
  }
  const json listed = run.answer(100)["ok"]["items"];
  ASSERT_EQ(listed.size(), 1u) << run.answer(100);
  EXPECT_EQ(listed[0]["path"], "/songs/kept.mp3");
  std::ifstream file(data / "qb_upload_queue.json");
  const std::string saved((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(saved.find("/songs/kept.mp3"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("/a.mp3"), std::string::npos) << saved;
  for (const json& e : run.events)
    EXPECT_EQ(e.dump().find("/a.mp3"), std::string::npos) << "an event shows a refused song: " << e;
}

TEST(Harness, EndOfInputWaitsForEveryTaskToAnswer) {
  TempDir dir;
  std::string input;
  for (int i = 0; i < 40; ++i)
    input += json{{"id", i}, {"cmd", "search_songs_cmd"}, {"args", {{"query", "x"}, {"page", 0}, {"pageSize", 5}}}}.dump() + "\n";
  HarnessRun run = run_harness({"--data-dir", (dir / "d").string(), "--memory-secrets"}, input);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), 40u) << run.output;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(run.answer(i)["ok"]["total_count"], 0) << run.answer(i);
}

TEST(Harness, ApiKeysGoToTheDesktopKeyring) {
  TempDir dir;
  const fs::path data = dir / "d";
  HarnessRun run = run_harness({"--data-dir", data.string()},
                        lines({{{"id", 1},
                                {"cmd", "set_app_setting"},
                                {"args", {{"key", "acoustid_client_key"}, {"value", "harness-key"}}}},
                               {{"id", 2}, {"cmd", "get_app_setting"}, {"args", {{"key", "acoustid_client_key"}}}}}));
  if (run.answer(1).contains("err")) GTEST_SKIP() << "no Secret Service answers: " << run.answer(1)["err"];
  EXPECT_EQ(run.answer(2), (json{{"id", 2}, {"ok", "harness-key"}}));
  // Only the start-up migration's own flag is there: the key never reaches the database.
  EXPECT_EQ(setting_rows(data / "karaoke_catalog.db"),
            (std::map<std::string, std::string>{{"break_playlist_unified_v1", "1"}}));
}

// A session without a bus to reach (a kiosk, a desktop without a keyring): the keys
// cannot be kept, every call says so in words the host can act on, and nothing is kept
// in the clear instead.
TEST(Harness, WithoutAKeyringTheKeysAreRefusedNeverKeptInTheClear) {
  TempDir dir;
  const fs::path data = dir / "d";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("XDG_RUNTIME_DIR="))
      continue;
    env.emplace_back(entry);
  }
  HarnessRun run = run_harness(
      {"--data-dir", data.string()},
      lines({{{"id", 1}, {"cmd", "set_app_setting"}, {"args", {{"key", "quillbox_api_key"}, {"value", "the-key"}}}},
             {{"id", 2}, {"cmd", "get_app_setting"}, {"args", {{"key", "acoustid_client_key"}}}},
             {{"id", 3}, {"cmd", "qb_cloud_account"}, {"args", json::object()}}}),
      env);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (int id : {1, 2, 3}) {
    const json answer = run.answer(id);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with("No keyring is running, so API keys cannot be kept"))
        << answer;
    EXPECT_NE(answer["err"].get<std::string>().find("gnome-keyring"), std::string::npos) << answer;
  }
  EXPECT_EQ(run.output.find("the-key"), std::string::npos);
  EXPECT_EQ(setting_rows(data / "karaoke_catalog.db").count("quillbox_api_key"), 0u);
}

TEST(Harness, RefusesUnknownOptions) {
  EXPECT_EQ(run_harness({"--bogus"}, "").exit_code, 2);
}

}  // namespace
}  // namespace tunevane::app
