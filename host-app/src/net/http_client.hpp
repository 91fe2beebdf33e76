// A small HTTPS client over libcurl for the program's outside services: one handle per
// call, a whole-request time-out, an optional connect time-out, no cookie store, every
// Set-Cookie value kept in order but one with a line break inside, which is dropped.
// Blocking; any thread (run it on the blocking pool or a background thread, never on a
// runtime worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tunevane::net {

struct HttpClientOptions {
  std::chrono::seconds timeout{30};                   // covers connecting, sending and the whole answer
  std::optional<std::chrono::seconds> connect_timeout;  // none: curl's default
  std::filesystem::path ca_file;                      // empty: the system's certificate roots
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  QueryPairs query;  // added in order, form-urlencoded
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: bytes in memory, or streamed from a file (the file wins when set).
  std::string body;
  std::filesystem::path body_file;
};

// Where the answer's body goes. Called with each chunk once the status is known; a sink
// that returns an error stops the transfer and that error is the call's.
using BodySink = std::function<Status(long status, std::string_view chunk)>;

struct HttpResponse {
  long status = 0;
  std::vector<std::string> set_cookies;  // in the order received, none holding a CR or LF
  std::string body;                      // empty when a sink took the body
  bool body_failed = false;              // the answer began, then its body broke off
  std::string body_error;                // the client's text when body_failed
};

class HttpClient {
 public:
  // Fails with curl's text when no handle can be had.
  static Result<HttpClient> create(HttpClientOptions options);

  // Sends and reads the whole answer into `body` (at most `max_body` bytes; more is a
  // broken body). A transport failure before any answer is the error side.
  Result<HttpResponse> send(const HttpRequest& request, uint64_t max_body = 64ull << 20) const;
  // The same with the body handed to `sink` instead of kept.
  Result<HttpResponse> send(const HttpRequest& request, const BodySink& sink) const;

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientOptions options_;
};

// Every byte outside the unreserved set ("A-Z a-z 0-9 - . _ ~") as "%XX", upper-case hex:
// the text stays one path segment whatever it holds.
std::string percent_encode(std::string_view text);

// For a long-lived thread of our own that used the client, at its end: frees the TLS
// library's state for this thread now, while the process is surely still running, instead
// of at thread exit, which may come after the process's exit handlers closed that library.
void release_thread_state();

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_line(long status);

}  // namespace tunevane::net
