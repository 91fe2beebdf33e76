/*
 * Tests the update path from signature checking to the replaced program file, with no network and
 * with keys made on the spot. SigningKey plays the publisher and writes minisign files, while
 * FakeFetcher plays the server. The Updater is then driven in its working order: check finds an
 * offer, download fetches the package and verifies it, install replaces the target. Manifest
 * parsing and version ordering, on which the offer depends, are tested separately.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/temp_dir.hpp"
#include "shell/minisign.hpp"

namespace tunevane::shell {
namespace {

namespace fs = std::filesystem;

// A view, not a copy: the string must outlive the span. A temporary passed in lasts until the end
// of the full expression, which is enough for the calls here.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A minisign key pair made by the test, writing files as minisign does.
struct SigningKey {
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // Random per key, and written into both the public key and the signatures so that the two can be
  // matched.
  uint8_t id[8];

  SigningKey() {
    // sodium_init gives 1 when it has already run, so a second key in the same process is fine;
    // only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  // The payload is a 2-byte algorithm tag, the 8-byte id and the 32-byte key: 42 bytes, or 56
  // base64 characters. The zeros in the comment are not the real id, which is found only in the
  // payload.
  std::string public_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8).append(reinterpret_cast<const char*>(pk), 32);
    return "untrusted comment: minisign public key: 0000000000000000\n" + base64_encode(bytes_of(raw)) + "\n";
  }
  // The configuration carries the whole key file in base64, so the key itself is encoded twice.
  std::string setting() const { return base64_encode(bytes_of(public_file())); }

  // The signature file of `data`; `prehashed` signs its BLAKE2b-512 digest ("ED").
  std::string sign(std::string_view data, bool prehashed = false, std::string trusted = "timestamp:1\tfile:pkg") const {
    std::string message(data);
    // The 64-byte digest takes the place of the data as the signed message. The tag below must
    // change with it, since it tells the verifier which of the two to check.
    if (prehashed) {
      uint8_t h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, bytes_of(data).data(), data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, bytes_of(message).data(), message.size(), sk);
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8).append(reinterpret_cast<const char*>(sig), 64);
    // The second signature covers the first one's 64 bytes, without tag and id, followed by the
    // trusted comment. This ties the comment to the signature.
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += trusted;
    uint8_t global[64];
    crypto_sign_detached(global, nullptr, bytes_of(global_msg).data(), global_msg.size(), sk);
    return "untrusted comment: signature\n" + base64_encode(bytes_of(raw)) + "\ntrusted comment: " + trusted + "\n" +
           base64_encode({global, 64}) + "\n";
  }
};

TEST(Minisign, VerifiesWhatTheKeyOwnerSignedAndNothingElse) {
  SigningKey key, other;
  Result<MinisignPublicKey> pub = parse_updater_public_key(key.setting());
  ASSERT_TRUE(pub.ok()) << pub.error();
  const std::string data = "the package bytes";
  std::string signature = key.sign(data);
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    bool valid;
  };
  std::string tampered_comment = signature;
  // Both texts have 8 characters, so only the comment's wording changes. The signature over the
  // data still holds, and the refusal has to come from the second signature.
  tampered_comment.replace(tampered_comment.find("file:pkg"), 8, "file:bad");
  // Every refused row differs from an accepted one in a single input, except the last, which does
  // not have the form of a signature at all.
  const Case table[] = {
      {"signed data", data, signature, true},
      {"signature in base64, as manifests carry it", data, base64_encode(bytes_of(signature)), true},
      {"prehashed signature", data, key.sign(data, true), true},
      {"changed data", data + "!", signature, false},
      {"another key", data, other.sign(data), false},
      {"changed trusted comment", data, tampered_comment, false},
      {"not a signature", data, "hello", false},
  };
  for (const Case& c : table) {
    EXPECT_EQ(verify_minisign(*pub, bytes_of(c.data), c.signature).ok(), c.valid) << c.what;
  }
}

TEST(Minisign, TheBuildKeyIsAnEd25519PublicKeyFile) {
  AppContext context = build_app_context();
  UpdaterSettings s = updater_settings(context);
  // The length fits a complete key file as public_file writes it: 57 bytes of comment line, 56 of
  // base64 and a newline are 114, and 114 / 3 * 4 = 152.
  EXPECT_EQ(s.pubkey.size(), 152u);
  EXPECT_TRUE(parse_updater_public_key(s.pubkey).ok());
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(s.endpoints[0].ends_with("/downloads/latest.json"));
  // The updater is the only plugin with settings, and it has just the key and the endpoints.
  EXPECT_EQ(context.plugin_settings.size(), 1u);
  EXPECT_EQ(context.plugin_settings.at("updater").size(), 2u);
}

TEST(UpdateManifest, OffersOnlyNewerVersionsOverHttps) {
  SemanticVersion current = *parse_semantic_version("1.30.0");
  // Both architectures are listed with the same entry, so the test gives the same result on
  // either.
  auto manifest = [](std::string version, std::string url = "https://dl.example/pkg") {
    return "{\"version\":\"" + version + "\",\"notes\":\"n\",\"pub_date\":\"2026-01-01T00:00:00Z\","
           "\"platforms\":{\"linux-x86_64\":{\"url\":\"" + url + "\",\"signature\":\"s\"},"
           "\"linux-aarch64\":{\"url\":\"" + url + "\",\"signature\":\"s\"}}}";
  };
  struct Case {
    std::string json;
    bool ok;
    // Whether an update is offered; read only if parsing succeeded. An older or equal version is a
    // success without an offer, not an error.
    bool offered;
  };
  // A leading "v" is accepted. 1.30.0-beta.1 comes before the current 1.30.0 and is not offered,
  // while 1.30.1-rc.1 comes after it and is. A plain HTTP address or a missing platform makes the
  // whole manifest an error.
  const Case table[] = {
      {manifest("1.31.0"), true, true},          {manifest("v2.0.0"), true, true},
      {manifest("1.30.0"), true, false},         {manifest("1.29.9"), true, false},
      {manifest("1.30.0-beta.1"), true, false},  {manifest("1.30.1-rc.1"), true, true},
      {manifest("one"), false, false},           {manifest("1.31.0", "http://dl.example/pkg"), false, false},
      {"{\"version\":\"1.31.0\",\"platforms\":{}}", false, false}, {"[]", false, false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.json);
    auto offer = parse_update_manifest(c.json, current, update_platform());
    ASSERT_EQ(offer.ok(), c.ok) << (offer.ok() ? "" : offer.error());
    if (offer.ok()) { EXPECT_EQ(offer->has_value(), c.offered); }
  }
}

TEST(SemanticVersions, CompareByPrecedence) {
  // Sorted from lowest to highest, so comparing neighbours is enough. It covers numeric parts
  // ranking below words (alpha.1 before alpha.beta), numbers compared by value (beta.2 before
  // beta.11) and pre-releases ranking below their release.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.30.0", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare_versions(*parse_semantic_version(ordered[i]), *parse_semantic_version(ordered[i + 1])), 0)
        << ordered[i] << " < " << ordered[i + 1];
  }
  // Too few or too many parts, a leading zero and an empty suffix after "-" or "+" are refused,
  // not repaired.
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0+", "a.b.c", "1.0.0.0", ""}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

// Serves fixed pages by exact URL. The size limit is ignored, and an unknown URL yields the error
// text that the unreachable-endpoint test looks for.
class FakeFetcher final : public HttpFetcher {
 public:
  explicit FakeFetcher(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  Result<std::vector<uint8_t>> get(const std::string& url, size_t) override {
    auto it = pages_.find(url);
    if (it == pages_.end()) return Error{"the server answered 404"};
    return std::vector<uint8_t>(it->second.begin(), it->second.end());
  }

 private:
  std::map<std::string, std::string> pages_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct UpdaterCase {
  const char* what;
  // Chooses which of two fresh keys signs the package; the updater is always configured with the
  // first one.
  bool signed_by_build_key;
  // Expected result of both the download and the install step.
  bool installed;
};

class Updating : public ::testing::TestWithParam<UpdaterCase> {};

TEST_P(Updating, InstallsOnlyPackagesSignedWithTheConfiguredKey) {
  TempDir dir("tunevane-updater");
  fs::path target = dir / "tunevane";
  { std::ofstream(target) << "old program"; }
  // The two keys differ in id and in key material, so the foreign signature is well formed but not
  // the configured publisher's.
  SigningKey build_key, stranger;
  const std::string package = "new program";
  std::string sig = (GetParam().signed_by_build_key ? build_key : stranger).sign(package);
  // The flat form of a manifest, with address and signature at the top level instead of under
  // "platforms". The signature file is wrapped in base64 so that its line breaks do not need
  // escaping in JSON.
  std::string manifest = "{\"version\":\"1.31.0\",\"url\":\"https://dl.example/p\",\"signature\":\"" +
                         base64_encode(bytes_of(sig)) + "\"}";
  Updater updater({{"https://dl.example/latest.json"}, build_key.setting()}, *parse_semantic_version("1.30.0"),
                  std::make_unique<FakeFetcher>(std::map<std::string, std::string>{
                      {"https://dl.example/latest.json", manifest}, {"https://dl.example/p", package}}),
                  target);
  // The offer is expected even for the foreign package, because the signature is judged only once
  // the package is downloaded.
  auto offer = updater.check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.31.0");
  Status downloaded = updater.download();
  EXPECT_EQ(downloaded.ok(), GetParam().installed);
  // Called even after a refused download, to show that install then has nothing to put in place
  // and the old program stays.
  Status installed = updater.install();
  EXPECT_EQ(installed.ok(), GetParam().installed);
  EXPECT_EQ(read(target), GetParam().installed ? package : "old program");
  if (GetParam().installed) {
    // The target was created as a plain text file without the execute bit, so the bit must come
    // from the installation.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, Updating,
                         ::testing::Values(UpdaterCase{"signed", true, true}, UpdaterCase{"foreign", false, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(Updater, AnUnreachableEndpointIsAnErrorAndNothingChanges) {
  // With no pages each request fails. The key "x" is not a usable one either, yet the error
  // checked below is the fetch error, so the key does not get in the way of check.
  Updater updater({{"https://dl.example/latest.json"}, "x"}, *parse_semantic_version("1.30.0"),
                  std::make_unique<FakeFetcher>(std::map<std::string, std::string>{}), "/nonexistent/target");
  auto offer = updater.check();
  ASSERT_FALSE(offer.ok());
  EXPECT_NE(offer.error().find("404"), std::string::npos);
  // With no offer from check, both later steps must report failure instead of acting on nothing.
  EXPECT_FALSE(updater.download().ok());
  EXPECT_FALSE(updater.install().ok());
  EXPECT_FALSE(make_https_fetcher()->get("http://127.0.0.1:9/", 10).ok()) << "plain HTTP is never fetched";
}

}  // namespace
}  // namespace tunevane::shell
