/*
 * Builds the requests to the cloud stem service and turns each answer into a JSON value or one
 * error text. A call takes a key, makes a client with its own time-out, adds the bearer header,
 * sends, and passes whatever came back through parse_service_response. authorised_call reads the
 * key from the secret store itself, while fetch_tracks and upload_job are handed one by their
 * caller. Nothing is kept between calls: client and request are local to each.
 */
#include "stems/stem_service.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "host-app/secret_store.hpp"

namespace tunevane::app {

Result<std::string> read_api_key(SecretStore& secrets, const StemService& service) {
  TRY_ASSIGN(std::optional<std::string> stored, secrets.read(kApiKeySetting));
  // A stored value of blanks trims to nothing and so gets the same message as no stored value. A
  // failure of the store itself has already returned above with its own text.
  std::string key = stored ? trim(*stored) : std::string();
  if (key.empty())
    return make_error(fmt::format("Quillbox API key is not set — paste it from your {} account page", service.site));
  return key;
}

Result<net::HttpClient> http_client_with_timeout(const StemService& service, std::chrono::seconds timeout) {
  net::HttpClientOptions options;
  options.timeout = timeout;
  options.ca_file = service.ca_file;
  Result<net::HttpClient> client = net::HttpClient::create(std::move(options));
  if (!client.ok()) return make_error(fmt::format("HTTP client error: {}", client.error()));
  return client;
}

std::string service_url(const StemService& service, std::string_view path) { return service.base + std::string(path); }

// Only the id is encoded; `rest` is appended as it stands, so it has to bring its own leading
// slash and any encoding it needs.
std::string job_path(std::string_view job_id, std::string_view rest) {
  return "/api/jobs/" + net::percent_encode(job_id) + std::string(rest);
}

void add_bearer(net::HttpRequest& request, const std::string& key) {
  request.headers.emplace_back("Authorization", "Bearer " + key);
}

// The body is parsed before the status is looked at, so an error page that is not JSON gives the
// "Bad response" text even on a 500. For other failures the service's own words are used when
// there are some: {"error": "No credits"} gives "No credits (HTTP ...)", and a body of [] gives
// "request failed (HTTP ...)".
Result<nlohmann::json> parse_service_response(const net::HttpResponse& response) {
  if (response.body_failed) return make_error(fmt::format("Bad response from Quillbox Cloud: {}", response.body_error));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return make_error(fmt::format("Bad response from Quillbox Cloud: {}", e.what()));
  }
  if (response.status >= 200 && response.status <= 299) return value;
  std::string message = "request failed";
  if (value.is_object()) {
    auto it = value.find("error");
    // The type is tested because get<std::string>() throws on anything but a string.
    if (it != value.end() && it->is_string()) message = it->get<std::string>();
  }
  return make_error(fmt::format("{} (HTTP {})", message, net::status_line(response.status)));
}

Result<nlohmann::json> authorised_call(SecretStore& secrets, const StemService& service, std::string method,
                                       std::string path, std::chrono::seconds timeout, const nlohmann::json& body) {
  TRY_ASSIGN(std::string key, read_api_key(secrets, service));
  TRY_ASSIGN(net::HttpClient client, http_client_with_timeout(service, timeout));
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = service_url(service, path);
  add_bearer(request, key);
  // Discarded, the default argument, means no body at all. A JSON null is not discarded and would
  // be sent as the text "null".
  if (!body.is_discarded()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
  }
  Result<net::HttpResponse> response = client.send(request);
  if (!response.ok()) return make_error(fmt::format("Network error: {}", response.error()));
  return parse_service_response(*response);
}

Result<nlohmann::json> fetch_tracks(const StemService& service, const std::string& key) {
  TRY_ASSIGN(net::HttpClient client, http_client_with_timeout(service, kShortCall));
  net::HttpRequest request;
  // The method is not set here, so the request goes out with HttpRequest's default.
  request.url = service_url(service, "/api/tracks");
  add_bearer(request, key);
  Result<net::HttpResponse> response = client.send(request);
  if (!response.ok()) return make_error(fmt::format("Network error: {}", response.error()));
  return parse_service_response(*response);
}

Result<nlohmann::json> upload_job(const StemService& service, const std::string& key, const UploadOptions& item) {
  const std::filesystem::path path(item.path);
  const std::string name = path.filename().string();
  // A path that ends in a slash has an empty file name, and one such as "songs/.." names a folder;
  // neither can serve as the `filename` parameter.
  if (name.empty() || name == "." || name == "..") return make_error(fmt::format("Not a file: {}", item.path));
  // The body is streamed from the file, so a song of any size costs no memory; a folder
  // opens like a file, so it is refused here rather than sent empty.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return make_error(fmt::format("Could not read {}: {}", item.path, std::strerror(errno)));
  // stat succeeded, so errno says nothing here; EISDIR supplies the usual system wording.
  if (S_ISDIR(st.st_mode)) return make_error(fmt::format("Could not read {}: {}", item.path, std::strerror(EISDIR)));
  TRY_ASSIGN(net::HttpClient client, http_client_with_timeout(service, kLongCall));
  net::HttpRequest request;
  request.method = "POST";
  request.url = service_url(service, "/api/jobs");
  // The body is the bare audio, so everything else about the job travels in the query.
  request.query = {
      {"filename", name},
      {"artist", item.artist},
      {"title", item.title},
      {"review", "1"},
      {"harmony", item.harmony ? "1" : "0"},
      {"quality", item.hq ? "high" : "standard"},
      {"lyric_source", item.online_lyrics ? "online" : "transcribe"},
      {"title_screen", item.title_screen.empty() ? "synthwave" : item.title_screen},
  };
  add_bearer(request, key);
  request.body_file = path;
  Result<net::HttpResponse> response = client.send(request);
  if (!response.ok()) {
    // The client reports a failed read of the body file through the same error as a network fault.
    // This prefix is what tells them apart, so it must match the client's wording.
    if (response.error().starts_with("could not read "))
      return make_error(fmt::format("Could not read {}: {}", item.path, response.error()));
    return make_error(fmt::format("Upload failed: {}", response.error()));
  }
  return parse_service_response(*response);
}

}  // namespace tunevane::app
