// The updater: the update manifest from the configured endpoint (HTTPS only), the
// version offered against the running one, and packages checked against the configured
// public key before they replace the program. Blocking; run it off the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/app_config.hpp"
#include "shell/minisign.hpp"

namespace tunevane::shell {

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the package's minisign signature file
};

// The platform key of this build in the manifest's "platforms" map ("linux-x86_64").
std::string_view update_platform();

// The offer of a manifest when it names a version newer than `current`; none when it
// does not. A manifest without a package for `platform` is an error.
Result<std::optional<UpdateOffer>> parse_update_manifest(std::string_view json, const SemanticVersion& current,
                                                         std::string_view platform);

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // The body of a GET, at most `limit` bytes; an error text otherwise.
  virtual Result<std::vector<uint8_t>> get(const std::string& url, size_t limit) = 0;
};

// libcurl over HTTPS alone, certificates and host names checked, no redirect to plain
// HTTP.
std::unique_ptr<HttpFetcher> make_https_fetcher();

inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr size_t kPackageLimit = size_t{1} << 31;

class Updater {
 public:
  // `install_target`: the file a verified package replaces (the program itself).
  Updater(UpdaterSettings settings, SemanticVersion current, std::unique_ptr<HttpFetcher> fetcher,
          std::filesystem::path install_target);

  // Any thread, one call at a time per step. The offer is kept for the later steps.
  Result<std::optional<UpdateOffer>> check();
  // Fetches the checked offer's package and verifies its signature; keeps it.
  Status download();
  // Replaces the install target with the verified package (temporary file, rename).
  Status install();

 private:
  UpdaterSettings settings_;
  SemanticVersion current_;
  std::unique_ptr<HttpFetcher> fetcher_;
  std::filesystem::path target_;
  std::mutex mutex_;
  std::optional<UpdateOffer> offer_;
  std::optional<std::vector<uint8_t>> package_;
};

}  // namespace tunevane::shell
