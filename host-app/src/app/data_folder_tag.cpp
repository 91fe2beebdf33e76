/*
 * Derives a short tag from a data folder's resolved path, so different spellings of one existing
 * folder agree.
 */
#include "host-app/data_folder_tag.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace tunevane::app {

std::string data_folder_tag(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(data_dir, ec);
  // If resolving fails, the path is hashed as given.
  std::string text = (ec ? data_dir : canonical).string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Eight digest bytes make 16 hex digits.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace tunevane::app
