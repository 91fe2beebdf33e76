// The HTTP client's handling of what a service answers: a server on 127.0.0.1 reads each
// request and sends the input's bytes as the whole answer, then hangs up. The first byte
// picks the caller: a call that keeps the body (with a small limit, as the JSON calls
// have, and read on by the stem service's and the identification's readers), or a
// package download streamed to a hidden file beside its target. Any crash or sanitizer
// report is a finding; so is a body kept past its limit, a broken body without a reason,
// a cookie with a line break in it, a download that keeps more than it may or leaves a
// file behind when it fails.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "identify/lookup_client.hpp"
#include "net/http_client.hpp"
#include "scratch_dir.hpp"
#include "stems/package_files.hpp"
#include "stems/stem_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane;
using fuzzing::finding;

constexpr uint64_t kMaxBody = 4096;
constexpr uint64_t kMaxPackage = 2048;

class AnswerServer {
 public:
  AnswerServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      finding("cannot listen on 127.0.0.1", "");
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  const std::string& base() const { return base_; }

  // Serves one connection with `answer`, on a thread of its own while the caller's
  // request runs on this one.
  template <typename Request>
  void serve(std::string_view answer, Request&& request) {
    std::thread server([this, answer] { answer_one(answer); });
    request();
    server.join();
  }

 private:
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  void answer_one(std::string_view answer) {
    if (!readable(listener_, 5000)) finding("the client never connected", answer);
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) finding("cannot accept", answer);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && readable(fd, 5000)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (readable(fd, 2000) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::string base_;
};

AnswerServer& server() {
  static AnswerServer s;
  return s;
}

void check_cookies(const net::HttpResponse& response, std::string_view answer) {
  for (const std::string& cookie : response.set_cookies)
    if (cookie.find_first_of("\r\n") != std::string::npos) finding("a cookie with a line break", answer);
}

void keep_body(std::string_view answer) {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  auto client = net::HttpClient::create(options);
  if (!client.ok()) finding("no client", client.error());
  Result<net::HttpResponse> response = make_error("not sent");
  net::HttpRequest request;
  request.url = server().base() + "/api/tracks";
  server().serve(answer, [&] { response = client->send(request, kMaxBody); });
  if (!response.ok()) return;
  if (response->body.size() > kMaxBody) finding("a body kept past its limit", answer);
  if (response->body_failed && response->body_error.empty()) finding("a broken body without a reason", answer);
  check_cookies(*response, answer);
  (void)app::parse_service_response(*response);
  (void)app::identify::parse_lookup_response(response->body);
  (void)net::status_line(response->status);
}

const fs::path& download_folder() {
  static const fuzzing::ScratchDir dir("http-client");
  return dir.path();
}

void download(std::string_view answer) {
  const fs::path& folder = download_folder();
  fuzzing::clear_folder(folder);
  app::StemService service;
  service.base = server().base();
  Result<app::StreamedFile> streamed = make_error("not sent");
  const fs::path target = folder / "QB-0001 - Artist - Title.zip";
  server().serve(answer, [&] { streamed = app::stream_to_temp(service, "key", "/api/jobs/j1/download", target, kMaxPackage); });
  size_t files = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++files;
  const bool kept = streamed.ok() && !streamed->temp.empty();
  if (files != (kept ? 1u : 0u)) finding("a download left other files than its one temporary", answer);
  if (!kept) return;
  if (streamed->status < 200 || streamed->status > 299 || streamed->read_error || streamed->write_error)
    finding("a failed download kept its file", answer);
  if (fs::file_size(streamed->temp, ec) > kMaxPackage) finding("a download kept more than it may", answer);
  if (streamed->error_body.size() > 64 * 1024) finding("a failed answer kept past its limit", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    download(answer);
  else
    keep_body(answer);
  return 0;
}
