// What every call to the cloud stem service shares: where the service is, the API key
// read afresh from the secret store for each call, the bearer header, the time-out
// classes and how an answer becomes a JSON value or one text for the user. Blocking;
// any thread but a runtime worker.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/http_client.hpp"

namespace tunevane::app {

class SecretStore;

// The service's one built-in place; only the test harness names another, with the
// certificate authority that vouches for it.
struct StemService {
  std::string base = "https://api.quillbox.cloud";
  std::string site = "quillbox.cloud";
  std::filesystem::path ca_file;  // empty: the system's roots
};

inline constexpr std::chrono::seconds kLongCall{600};      // job upload, render
inline constexpr std::chrono::seconds kDownloadCall{300};  // files, retitle
inline constexpr std::chrono::seconds kShortCall{30};      // every other call

inline constexpr std::string_view kApiKeySetting = "quillbox_api_key";

// Starts work that nobody waits for (the background retitles): the blocking pool in the
// program, the calling thread in tests.
using Detach = std::function<void(std::function<void()>)>;

// The key, trimmed; the missing-key text when none or only blanks are stored; the
// store's own text when it cannot be reached. Never cached, never logged.
Result<std::string> read_api_key(SecretStore& secrets, const StemService& service);

// A client with the given whole-request time-out, or "HTTP client error: {}".
Result<net::HttpClient> http_client_with_timeout(const StemService& service, std::chrono::seconds timeout);

// base + path.
std::string service_url(const StemService& service, std::string_view path);
// "/api/jobs/" + the id as one percent-encoded segment + rest.
std::string job_path(std::string_view job_id, std::string_view rest = {});

void add_bearer(net::HttpRequest& request, const std::string& key);

// The answer of a JSON call: its value on 2xx, "{error} (HTTP {status})" otherwise,
// "Bad response from Quillbox Cloud: {}" when the body is not one JSON value.
Result<nlohmann::json> parse_service_response(const net::HttpResponse& response);

// One JSON call: the key is read first, then the request is sent with bearer
// authorisation and, when `body` is not discarded, a JSON body.
Result<nlohmann::json> authorised_call(SecretStore& secrets, const StemService& service, std::string method,
                                       std::string path, std::chrono::seconds timeout,
                                       const nlohmann::json& body = nlohmann::json::value_t::discarded);

// The account's tracks, the worker's in-flight check.
Result<nlohmann::json> fetch_tracks(const StemService& service, const std::string& key);

struct UploadOptions {
  std::string path;
  std::string artist;
  std::string title;
  std::string title_screen;
  bool harmony = false;
  bool hq = false;
  bool online_lyrics = false;
};

// Sends one audio file as a new job, the body streamed from the file.
Result<nlohmann::json> upload_job(const StemService& service, const std::string& key, const UploadOptions& item);

}  // namespace tunevane::app
