// The real tunevane-harness program, started by a test and spoken to line by line: calls
// wait for their answer, events are kept in arrival order until a test takes them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tunevane::app::testing {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One running harness, spoken to line by line.
class HarnessClient {
 public:
  // `extra`: further options after the data folder and the in-memory keys; `launcher`: a
  // program that starts it (`prlimit --nofile=64:64 --`), looked for on the path.
  explicit HarnessClient(const std::filesystem::path& data_dir, const std::vector<std::string>& extra = {},
                         const std::vector<std::string>& launcher = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tunevane-harness").string();
    std::vector<std::string> args = launcher;
    args.insert(args.end(), {program, "--data-dir", data_dir.string(), "--memory-secrets"});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HarnessClient() { finish(); }

  pid_t pid() const { return pid_; }

  // Sends one call and waits for its answer line.
  json call(const std::string& cmd, json args = json::object()) {
    json answer = answer_of(send(cmd, std::move(args)));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer;
    return answer.contains("ok") ? answer["ok"] : answer;
  }
  // Sends one call that must fail; its error text.
  std::string call_error(const std::string& cmd, json args = json::object()) {
    json answer = answer_of(send(cmd, std::move(args)));
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer;
    return answer.value("err", "");
  }
  // Sends one call without waiting; its id, for answer_of.
  int send(const std::string& cmd, json args = json::object()) {
    const int id = ++next_id_;
    std::string line = json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    // A harness killed meanwhile closes the pipe; the write then fails, which is no fault.
    (void)!::write(to_, line.data(), line.size());
    return id;
  }
  json answer_of(int id, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return wait_for([id](const json& l) { return l.contains("id") && l["id"] == id; }, timeout);
  }
  // Ends the program at once, as a crash or a power cut would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  // The payload of the first event `name` not yet taken whose payload passes `match`.
  json event(const std::string& name, const std::function<bool(const json&)>& match = {},
             std::chrono::seconds timeout = std::chrono::seconds(10)) {
    json line = wait_for(
        [&](const json& l) { return l.value("event", "") == name && (!match || match(l["payload"])); }, timeout);
    EXPECT_FALSE(line.is_null()) << "no " << name << " event within " << timeout.count() << " s";
    return line.is_null() ? line : line["payload"];
  }
  // The scheduling policy (SCHED_OTHER 0, SCHED_FIFO 1, SCHED_RR 2) of the program's
  // thread named `name`, as the kernel shows it; none when no thread has that name.
  std::optional<int> thread_policy(const std::string& name) const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string found;
      if (!std::getline(comm, found) || found != name) continue;
      std::ifstream stat_file(task.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
      // Field 41 of the line; the name in parentheses (field 2) may hold spaces.
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 41 && fields >> field; ++i) {
        if (i == 41) return std::stoi(field);
      }
    }
    return std::nullopt;
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const json& l : lines_)
      if (l.value("event", "") == name) out.push_back(l["payload"]);
    return out;
  }
  int finish() {
    if (pid_ <= 0) return exit_code_;
    ::close(to_);
    while (read_some(Clock::now() + std::chrono::seconds(30))) {
    }
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  json wait_for(const std::function<bool(const json&)>& match, std::chrono::seconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (taken_[i] || !match(lines_[i])) continue;
        taken_[i] = true;
        return lines_[i];
      }
      if (!read_some(deadline)) return nullptr;
    }
  }
  // Reads what is there before the deadline; false at its end or the output's.
  bool read_some(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[8192];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(json::parse(pending_.substr(0, nl)));
      taken_.push_back(false);
      pending_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 0;
  int exit_code_ = -1;
  std::string pending_;
  std::vector<json> lines_;
  std::vector<bool> taken_;
};

// Whether a reported scheduling ({"kind": ...}) is what the program's thread `name` has:
// a real-time kind only for a thread the kernel runs under a real-time policy.
inline ::testing::AssertionResult scheduling_matches(const HarnessClient& harness, const nlohmann::json& reported,
                                                     const std::string& name) {
  const std::optional<int> policy = harness.thread_policy(name);
  if (!policy) return ::testing::AssertionFailure() << "no thread named " << name;
  const std::string kind = reported.value("kind", "");
  const bool realtime = *policy == 1 || *policy == 2;
  const bool matches = (*policy == 1 && kind == "fifo") || (*policy == 2 && kind == "realtimekit") ||
                       (!realtime && (kind == "nice" || kind == "normal"));
  if (matches) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " runs under policy " << *policy << ", reported " << reported;
}

}  // namespace tunevane::app::testing
