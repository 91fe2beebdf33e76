/*
 * Compares the built-in front-end assets with the source folder they come from, and checks lookup,
 * script hashes and media types. The folder is walked at run time, so the source tree must be
 * present where the tests run. Hashes are computed here independently with OpenSSL and then
 * compared with the ones the index offers.
 */
#include "shell/asset_index.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tunevane::shell {
namespace {

namespace fs = std::filesystem;

// TUNEVANE_SOURCE_DIR has to be defined by the build.
fs::path frontend_dir() { return fs::path(TUNEVANE_SOURCE_DIR) / "frontend"; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the quoted form that a content policy expects. The 32 digest bytes become 44 base64
// characters plus a terminating zero, which fit in b64; n leaves out the zero.
std::string hash_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  char b64[64];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(b64, static_cast<size_t>(n)) + "'";
}

TEST(AssetIndex, HoldsEveryFrontEndFileAsServed) {
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(frontend_dir())) {
    // Keys start with a slash and use forward slashes, so frontend/views/main.js is looked up as
    // "/views/main.js".
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), frontend_dir()).generic_string());
  }
  std::set<std::string> indexed;
  for (const AssetEntry& e : all_assets()) {
    indexed.insert(std::string(e.key));
    // Compares addresses: lookup must return the table's own entry, not an equal copy.
    EXPECT_EQ(find_asset(e.key), &e);
    Result<std::string> bytes = asset_bytes(e);
    ASSERT_TRUE(bytes.ok()) << e.key;
    // The leading slash has to go, because joining an absolute path would discard the front-end
    // folder.
    EXPECT_EQ(*bytes, read(frontend_dir() / std::string(e.key.substr(1)))) << e.key;
  }
  // Set equality catches both a file left out of the index and an entry whose file is gone.
  EXPECT_EQ(indexed, on_disk);
  EXPECT_TRUE(indexed.count("/index.html"));
}

TEST(AssetIndex, LookupIsExact) {
  EXPECT_NE(find_asset("/index.html"), nullptr);
  // Neither case, a missing slash, a trailing space nor a folder is forgiven, and "/" is not
  // mapped to the index page.
  for (const char* key : {"/INDEX.html", "index.html", "/index.html ", "/", "", "/views/", "/nothing.js"}) {
    EXPECT_EQ(find_asset(key), nullptr) << key;
  }
}

TEST(AssetIndex, EveryScriptHasItsHashAndThePageHasNoInlineScript) {
  std::vector<std::string> expected;
  for (const AssetEntry& e : all_assets()) {
    if (e.key.ends_with(".js")) expected.push_back(hash_source(*asset_bytes(e)));
  }
  // Sorted on both sides because the order of the hashes is not part of the check; a duplicate
  // would still show.
  std::vector<std::string> got(common_script_hashes().begin(), common_script_hashes().end());
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
  for (const std::string& h : got) EXPECT_EQ(h.size(), 53u);
  EXPECT_TRUE(page_script_hashes("/index.html").empty());
}

TEST(AssetIndex, MediaTypesByExtension) {
  EXPECT_EQ(media_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(media_type_for("/views/main.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type_for("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(media_type_for("/sfx/bell.wav"), "audio/wav");
  // The only dot is in the folder name, so the file has no extension and gets the generic type.
  EXPECT_EQ(media_type_for("/a.b/c"), "application/octet-stream");
}

}  // namespace
}  // namespace tunevane::shell
