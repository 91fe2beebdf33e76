// The show across restarts of the real program: tunevane-harness builds a show, saves it,
// is killed outright or ends, and starts again on the same data folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "session_test_support.hpp"

extern char** environ;

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;

fs::path harness_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "tunevane-harness"; }

// The program with its input on a pipe we hold; its output goes to a pipe we read, or to
// /dev/null when nobody needs it.
class Harness {
 public:
  Harness(const fs::path& data, std::vector<std::string> extra, bool keep_output) {
    int in[2], out[2] = {-1, -1};
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    if (keep_output) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (keep_output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{harness_path().string(), "--data-dir", data.string(), "--memory-secrets"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "could not start " << args[0];
    ::close(in[0]);
    in_ = in[1];
    if (keep_output) {
      ::close(out[1]);
      out_ = out[0];
    }
  }
  ~Harness() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // False once the program is gone.
  bool send(const json& line) {
    std::string text = line.dump() + "\n";
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next output line that answers call `id`.
  json answer(int id) {
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl == std::string::npos) {
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return nullptr;
        buffer_.append(buf, static_cast<size_t>(n));
        continue;
      }
      json line = json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (line.is_object() && line.value("id", -1) == id) return line;
    }
  }
  void kill_now() { ::kill(pid_, SIGKILL); }
  // The exit status, or -1 for a program ended by a signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

json sync_call(int id, const json& requests) {
  return json{{"id", id}, {"cmd", "sync_pending_requests"}, {"args", {{"requests", requests}}}};
}

// Waits until the file holds `needle`; the program writes it on its own thread.
bool file_comes_to_hold(const fs::path& file, const std::string& needle) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::exists(file, ec) && read_file(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SessionPersistence : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / "session_state.json";
};

TEST_F(SessionPersistence, TheShowIsBackAfterTheProgramIsKilled) {
  fs::create_directories(data);
  testing::write_file(file, persistence::encode_session(testing::rich_session()));
  const json requests = json::array({{{"key", "k-new"}, {"singer_name", "Nia"}, {"title", "Zombie"}}});
  {
    Harness h(data, {"--autosave-ms", "50"}, true);
    ASSERT_TRUE(h.send(sync_call(1, requests)));
    ASSERT_EQ(h.answer(1), (json{{"id", 1}, {"ok", nullptr}}));
    ASSERT_TRUE(file_comes_to_hold(file, "k-new"));
    h.kill_now();
    EXPECT_EQ(h.wait(), -1);
  }
  Harness again(data, {}, true);
  again.send(json{{"id", 1}, {"cmd", "get_persisted_pending_requests"}});
  again.send(json{{"id", 2}, {"cmd", "get_singers"}});
  again.send(json{{"id", 3}, {"cmd", "take_session_recovery_note"}});
  // The front end's list, then the restored requests the line still awaits.
  json expected = requests;
  for (const json& held : testing::rich_session().pending_requests) expected.push_back(held);
  EXPECT_EQ(again.answer(1)["ok"], expected);
  json singers = again.answer(2)["ok"];
  ASSERT_TRUE(singers.is_array()) << singers;
  std::vector<std::string> names;
  for (const json& s : singers) names.push_back(s.value("name", ""));
  for (const char* name : {"Ann", "Bob", "Cy", "Dee", "Eve", "Fay"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << singers;
  EXPECT_EQ(again.answer(3)["ok"], nullptr) << "a show that came back needs no note";
  again.close_input();
  EXPECT_EQ(again.wait(), 0);
}

// The reset removes the saved show and the exit save writes the fresh one, so the next
// run opens on an empty line whatever the last autosave held.
TEST_F(SessionPersistence, AResetFollowedAtOnceByTheExitStartsTheNextRunEmpty) {
  fs::create_directories(data);
  testing::write_file(file, persistence::encode_session(testing::rich_session()));
  {
    Harness h(data, {}, true);
    ASSERT_TRUE(h.send(json{{"id", 1}, {"cmd", "reset_session"}}));
    EXPECT_EQ(h.answer(1), (json{{"id", 1}, {"ok", nullptr}}));
    h.close_input();
    EXPECT_EQ(h.wait(), 0);
  }
  Harness again(data, {}, true);
  again.send(json{{"id", 1}, {"cmd", "get_line_view"}});
  again.send(json{{"id", 2}, {"cmd", "get_persisted_pending_requests"}});
  const json view = again.answer(1)["ok"];
  EXPECT_EQ(view["slots"], json::array()) << view;
  EXPECT_EQ(view["pause_queue"], json::array()) << view;
  EXPECT_EQ(again.answer(2)["ok"], json::array());
  again.close_input();
  EXPECT_EQ(again.wait(), 0);
}

// The views the front end opens with read the restored show: rows in line order, song
// titles from the restored song-file index, waits counted with the unknown-length default.
TEST_F(SessionPersistence, TheLineViewAndSingersListReadTheRestoredShow) {
  fs::create_directories(data);
  testing::write_file(file, persistence::encode_session(testing::rich_session()));
  for (int start = 0; start < 2; ++start) {
    Harness h(data, {}, true);
    h.send(json{{"id", 1}, {"cmd", "get_line_view"}});
    h.send(json{{"id", 2}, {"cmd", "get_singers"}});
    json view = h.answer(1)["ok"];
    ASSERT_TRUE(view.is_object()) << view;
    const json& slots = view["slots"];
    ASSERT_EQ(slots.size(), 3u) << view;
    EXPECT_EQ(slots[0]["names"], json::array({"Ann"}));
    EXPECT_EQ(slots[0]["song_title"], "Waterloo");
    EXPECT_EQ(slots[1]["kind"], "group");
    EXPECT_EQ(slots[1]["names"], json::array({"Bob", "Cy"}));
    EXPECT_EQ(slots[1]["band_name"], "The \"Duo\"");
    EXPECT_EQ(slots[2]["names"], json::array({"Dee"}));
    std::vector<json> waits;
    for (const json& row : slots) waits.push_back(row["wait_secs"]);
    EXPECT_EQ(waits, (std::vector<json>{0, 240, 480}));
    EXPECT_EQ(view["in_progress"], nullptr) << "a turn is never in progress right after start-up";
    json singers = h.answer(2)["ok"];
    ASSERT_TRUE(singers.is_array()) << singers;
    EXPECT_EQ(singers.size(), 6u) << singers;
    h.close_input();
    EXPECT_EQ(h.wait(), 0);
  }
}

TEST_F(SessionPersistence, EndOfInputSavesWhatTheLastCallsChanged) {
  {
    // The autosave would not come round for a long while: only the save at the end
    // can have written the file.
    Harness h(data, {"--autosave-ms", "600000"}, true);
    h.send(sync_call(1, json::array({{{"key", "k-last"}, {"singer_name", "Lou"}}})));
    h.close_input();
    EXPECT_EQ(h.answer(1)["ok"], nullptr);
    EXPECT_EQ(h.wait(), 0);
  }
  Result<persistence::PersistedShowState> saved = persistence::decode_session(read_file(file));
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_EQ(saved->pending_requests.size(), 1u);
  EXPECT_EQ(saved->pending_requests[0]["key"], "k-last");
  EXPECT_TRUE(saved->show.line.incoming_reservations.contains("k-last"));
}

// Killed at random moments while it keeps writing a changing show of some size, the
// program always leaves a whole session file that the next start takes back.
TEST_F(SessionPersistence, KillsAtRandomMomentsNeverLeaveATornOrMissingFile) {
  const std::string padding(2000, 'x');
  auto requests = [&](int round) {
    json list = json::array();
    for (int k = 0; k < 40; ++k)
      list.push_back({{"key", "k" + std::to_string(k)}, {"singer_name", "Singer " + std::to_string(k)},
                      {"round", round}, {"notes", padding}});
    return list;
  };
  {
    Harness first(data, {}, false);
    first.send(sync_call(0, requests(0)));
    first.close_input();
    ASSERT_EQ(first.wait(), 0);
  }
  std::mt19937 random(20260301);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  int last_round = 0;
  int rounds_seen_changing = 0;
  for (int kill = 0; kill < 200; ++kill) {
    Harness h(data, {"--autosave-ms", "1"}, true);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread feeder([&] {
      for (int id = 1; !stop; ++id)
        if (!h.send(sync_call(id, requests(kill * 100000 + id)))) return;
    });
    std::thread reader([&] {
      for (int id = 1; h.answer(id) != nullptr; ++id) answered = id;
    });
    // Once the program answers it is restored and changing its show every call; the kill
    // falls somewhere in the writing that follows, however slow the machine is today.
    for (int waited = 0; answered == 0 && waited < 12000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool answered_in_time = answered > 0;
    if (answered_in_time) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    h.kill_now();
    stop = true;
    feeder.join();
    reader.join();
    ASSERT_TRUE(answered_in_time) << "the program did not answer within 60 s";
    EXPECT_EQ(h.wait(), -1);

    ASSERT_TRUE(fs::exists(file)) << "after kill " << kill;
    Result<persistence::PersistedShowState> on_disk = persistence::decode_session(read_file(file));
    ASSERT_TRUE(on_disk.ok()) << "after kill " << kill << ": " << on_disk.error();
    ASSERT_EQ(on_disk->pending_requests.size(), 40u);
    int round = on_disk->pending_requests[0]["round"].get<int>();
    EXPECT_GE(round, last_round) << "the show never goes back to an older save";
    if (round != last_round) ++rounds_seen_changing;
    last_round = round;
  }
  EXPECT_GT(rounds_seen_changing, 50) << "the kills fell while the show was being written";
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find("session_state.corrupt-"), std::string::npos)
        << "no start found a file it had to set aside: " << entry.path();

  Harness last(data, {}, true);
  last.send(json{{"id", 1}, {"cmd", "get_persisted_pending_requests"}});
  json held = last.answer(1)["ok"];
  ASSERT_TRUE(held.is_array());
  ASSERT_EQ(held.size(), 40u);
  EXPECT_EQ(held[0]["round"], last_round);
}

}  // namespace
}  // namespace tunevane::app
