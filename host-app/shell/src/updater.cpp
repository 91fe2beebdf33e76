/*
 * Finds, fetches, verifies and installs a newer release of the program. The calls go in the order
 * check, download, install: check stores an offer, download needs that offer and stores a package
 * whose signature matched, and install writes that package over the target. The offer and package
 * are shared state under one mutex, which each step holds to its end, network time included. Bytes
 * come through the HttpFetcher given to the constructor, of which the curl class here is the https
 * form.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/leftovers.hpp"

namespace tunevane::shell {
namespace {

// A key that is absent or null is an error when required and an empty string otherwise, so callers
// cannot tell a missing optional text from an empty one. Another JSON type is an error in both
// cases.
Result<std::string> string_member(const nlohmann::json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return Error{fmt::format("the update manifest has no \"{}\"", key)};
    return std::string();
  }
  if (!it->is_string()) return Error{fmt::format("\"{}\" of the update manifest must be text", key)};
  return it->get<std::string>();
}

class CurlFetcher final : public HttpFetcher {
 public:
  Result<std::vector<uint8_t>> get(const std::string& url, size_t limit) override {
    if (!url.starts_with("https://")) return Error{"updates are fetched over https only"};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error{"the HTTP client could not start"};
    Body body{{}, limit};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Up to five redirects are followed, and the protocol list above holds them to https too; the
    // prefix check at the top sees only the first address.
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 20L);
    // Gives up when less than one byte per second arrives for 60 seconds. There is no limit on the
    // total time, so a large package on a slow line can still finish.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &CurlFetcher::on_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl.get());
    // Tested before rc: when on_data refuses a block, curl reports a write error, which would hide
    // the real reason.
    if (body.too_large) return Error{"the download is larger than allowed"};
    if (rc != CURLE_OK) return Error{fmt::format("the download failed: {}", curl_easy_strerror(rc))};
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return Error{fmt::format("the server answered {}", status)};
    return std::move(body.bytes);
  }

 private:
  struct Body {
    std::vector<uint8_t> bytes;
    size_t limit;
    bool too_large = false;
  };
  // Returning less than n makes curl stop the transfer. A body of exactly the limit passes: with a
  // limit of 10 and 8 bytes held, a block of 2 is taken and a block of 3 ends the download.
  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * count;
    if (body->bytes.size() + n > body->limit) {
      body->too_large = true;
      return 0;
    }
    body->bytes.insert(body->bytes.end(), data, data + n);
    return n;
  }
};

}  // namespace

// The key looked up under "platforms" in the manifest, so these strings must match the published
// entries exactly.
std::string_view update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<UpdateOffer>> parse_update_manifest(std::string_view json, const SemanticVersion& current,
                                                         std::string_view platform) {
  Result<JsonValue> parsed = read_json(json);
  if (!parsed.ok() || !parsed->is_object()) return Error{"the update manifest is not a JSON object"};
  const nlohmann::json doc(*parsed);
  UpdateOffer offer;
  TRY_ASSIGN(offer.version, string_member(doc, "version", true));
  std::string_view version = offer.version;
  if (version.starts_with("v")) version.remove_prefix(1);
  std::optional<SemanticVersion> offered = parse_semantic_version(version);
  if (!offered) return Error{fmt::format("the update manifest's version {} is not a version", offer.version)};
  // From here on version must not be used, since it points into the string being replaced.
  // "v1.5.0" is stored as "1.5.0".
  offer.version = std::string(version);
  // An equal or older version ends here with no offer and no error, before the package fields are
  // read. With 1.4.0 running, "v1.4.0" compares as 0 and gives none.
  if (compare_versions(*offered, current) <= 0) return std::optional<UpdateOffer>();
  TRY_ASSIGN(offer.notes, string_member(doc, "notes", false));
  TRY_ASSIGN(offer.pub_date, string_member(doc, "pub_date", false));
  // Without "platforms" the url and signature are read from the top level. Once "platforms"
  // exists, the entry for this platform is required and the top level is no fallback.
  const nlohmann::json* package = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object() || !platforms->contains(platform))
      return Error{fmt::format("the update has no package for {}", platform)};
    package = &(*platforms)[std::string(platform)];
    if (!package->is_object()) return Error{fmt::format("the package entry for {} is not an object", platform)};
  }
  TRY_ASSIGN(offer.url, string_member(*package, "url", true));
  TRY_ASSIGN(offer.signature, string_member(*package, "signature", true));
  if (!offer.url.starts_with("https://")) return Error{"the update package must be fetched over https"};
  return std::optional<UpdateOffer>(std::move(offer));
}

std::unique_ptr<HttpFetcher> make_https_fetcher() { return std::make_unique<CurlFetcher>(); }

Updater::Updater(UpdaterSettings settings, SemanticVersion current, std::unique_ptr<HttpFetcher> fetcher,
                 std::filesystem::path install_target)
    : settings_(std::move(settings)),
      current_(std::move(current)),
      fetcher_(std::move(fetcher)),
      target_(std::move(install_target)) {}

Result<std::optional<UpdateOffer>> Updater::check() {
  std::lock_guard lock(mutex_);
  if (settings_.endpoints.empty()) return Error{"no update endpoint is configured"};
  std::string last_error;
  for (const std::string& endpoint : settings_.endpoints) {
    Result<std::vector<uint8_t>> body = fetcher_->get(endpoint, kManifestLimit);
    if (!body.ok()) {
      last_error = body.error();
      continue;
    }
    std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    Result<std::optional<UpdateOffer>> offer = parse_update_manifest(text, current_, update_platform());
    // Only a failed fetch moves on to the next endpoint. A manifest that arrived but cannot be
    // used ends the check, and the earlier offer and package stay as they were.
    if (!offer.ok()) return offer;
    offer_ = *offer;
    // A package downloaded earlier belongs to the previous offer, so install must not find it
    // under the new one.
    package_.reset();
    return offer;
  }
  return Error{fmt::format("could not fetch the update manifest: {}", last_error)};
}

Status Updater::download() {
  std::lock_guard lock(mutex_);
  if (!offer_) return Error{"no update has been offered"};
  // Parsed first, so that an unusable key fails before the package is fetched.
  TRY_ASSIGN(MinisignPublicKey key, parse_updater_public_key(settings_.pubkey));
  TRY_ASSIGN(std::vector<uint8_t> bytes, fetcher_->get(offer_->url, kPackageLimit));
  // Nothing unverified is kept, let alone installed.
  TRY(verify_minisign(key, bytes, offer_->signature));
  package_ = std::move(bytes);
  return ok_status();
}

Status Updater::install() {
  std::lock_guard lock(mutex_);
  if (!package_) return Error{"no verified update has been downloaded"};
  // An install killed half-way left a program-sized temporary beside the program.
  (void)sweep_temporaries_of(target_, process_start_time());
  Status written = write_file_atomically(target_, std::span<const uint8_t>(*package_), 0755);
  if (!written.ok()) return Error{fmt::format("the update could not be installed: {}", written.error())};
  // Cleared only after a successful write: a failed install can be tried again without a new
  // download, while a second call after success reports that nothing is downloaded.
  package_.reset();
  offer_.reset();
  return ok_status();
}

}  // namespace tunevane::shell
