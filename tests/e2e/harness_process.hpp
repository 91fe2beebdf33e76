// The headless program (tunevane-harness) as a child process on a data folder, for the
// tests of a start after it was killed outright.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tunevane::e2e {

// The headless program on a data folder, spoken to in JSON lines.
class Harness {
 public:
  // Keys and the remote's token go to the session's keyring unless `memory_secrets`.
  explicit Harness(const std::filesystem::path& data, bool memory_secrets = true) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = Harness::program();
    std::vector<std::string> args{program, "--data-dir", data.string(), "--autosave-ms", "200"};
    if (memory_secrets) args.push_back("--memory-secrets");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Harness() {
    kill_now();
    if (to_ >= 0) ::close(to_);
    ::close(from_);
  }

  // Where the build puts the program.
  static std::string program() {
    const char* build = std::getenv("TUNEVANE_BUILD_DIR");
    return std::string(build ? build : ".") + "/host-app/tunevane-harness";
  }

  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = ++next_;
    const std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (std::string text; read_line(text);) {
      nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
      if (answer.is_object() && answer.value("id", 0) == id) return answer;
    }
    return {{"err", "no answer"}};
  }

  // As the host ends it: end of input, then the program's own shut-down.
  void end_cleanly() {
    if (pid_ <= 0) return;
    ::close(to_);
    to_ = -1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // As a crash would end it: no save at shut-down.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool read_line(std::string& line) {
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, next_ = 0;
  std::string buffer_;
};

}  // namespace tunevane::e2e
