// The fake cloud stem service of the tests: the Python server of tests/data over TLS on
// 127.0.0.1, with a self-signed certificate for 127.0.0.1 made for this run. The test
// scripts its answers and reads back what it was sent, through the program's own client.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "net/http_client.hpp"
#include "stems/stem_service.hpp"
#include "test_paths.h"

extern char** environ;

namespace tunevane::app::testing {

class FakeStemService {
 public:
  FakeStemService() {
    cert_ = dir_ / "cert.pem";
    key_ = dir_ / "key.pem";
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                  "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key_.string() + "' -out '" +
                                  cert_.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Not the test's own streams: a service left behind by a test that died would hold
    // the test runner's output pipe, and the runner waits for every holder to go.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string script = std::string(TUNEVANE_TEST_DATA_DIR) + "/fake_stem_service.py";
    std::vector<std::string> args = {"python3", script, cert_.string(), key_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    int port = 0;
    EXPECT_EQ(std::fscanf(in, "%d", &port), 1) << "the fake service did not start";
    std::fclose(in);
    service_.base = "https://127.0.0.1:" + std::to_string(port);
    service_.site = "quillbox.test";
    service_.ca_file = cert_;
  }
  ~FakeStemService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeStemService(const FakeStemService&) = delete;
  FakeStemService& operator=(const FakeStemService&) = delete;

  const StemService& service() const { return service_; }
  const std::string& base() const { return service_.base; }
  const std::filesystem::path& ca_file() const { return cert_; }

  // {"GET /api/tracks": [{"status": 200, "json": ...}], ...}
  void script(const nlohmann::json& answers) { control("POST", "/_script", answers.dump()); }
  void reset() { control("POST", "/_reset", ""); }
  // Lets the answer scripted with "hold" that waits go out (or the next one to come).
  void release() { control("POST", "/_release", ""); }
  // The requests so far (control calls left out), oldest first.
  nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/_log", "")); }
  // The requests to one path.
  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }

  static std::string header(const nlohmann::json& request, const std::string& name) {
    for (auto& h : request["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    return {};
  }
  static bool has_header(const nlohmann::json& request, const std::string& name) {
    for (auto& h : request["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return true;
    return false;
  }
  static std::string body(const nlohmann::json& request);

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    net::HttpClientOptions options;
    options.ca_file = cert_;
    auto client = net::HttpClient::create(options);
    net::HttpRequest request;
    request.method = method;
    request.url = service_.base + path;
    request.body = body;
    auto response = client->send(request);
    EXPECT_TRUE(response.ok()) << (response.ok() ? "" : response.error());
    return response.ok() ? response->body : "[]";
  }

  TempDir dir_{"fake-stems"};
  std::filesystem::path cert_, key_;
  pid_t pid_ = -1;
  StemService service_;
};

inline std::string FakeStemService::body(const nlohmann::json& request) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = request["body_b64"];
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const size_t at = kAlphabet.find(static_cast<char>(c));
    if (at == std::string::npos) break;
    val = (val << 6) + static_cast<int>(at);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// An answer of the fake service.
inline nlohmann::json json_answer(int status, nlohmann::json value) { return {{"status", status}, {"json", value}}; }
inline nlohmann::json text_answer(int status, std::string text) { return {{"status", status}, {"body", text}}; }
// An answer with extra headers, a name given more than once kept each time.
inline nlohmann::json with_headers(nlohmann::json answer, const std::vector<std::pair<std::string, std::string>>& headers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : headers) list.push_back(nlohmann::json::array({name, value}));
  answer["headers"] = list;
  return answer;
}

}  // namespace tunevane::app::testing
