// The updater reads what the update endpoint sends: the manifest, the minisign signature
// it carries and, from the build settings, the public key, all through base64. The first
// byte picks the reader, the rest is its text. The signing key is fixed (made from a
// fixed seed), so the corpus carries signatures it made over a fixed package. Any crash
// or sanitizer report is a finding; so is a signature that verifies for two different
// packages, or base64 that does not decode back to what it encoded.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_config.hpp"
#include "shell/minisign.hpp"
#include "shell/updater.hpp"

namespace {

using namespace tunevane::shell;

constexpr std::string_view kPackage = "tunevane package 1.31.0";
constexpr std::string_view kOtherPackage = "tunevane package 1.31.0 ";

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The key of the seed 0x01 0x02 ... 0x20 with the id 0x11 x 8.
const MinisignPublicKey& fixed_key() {
  static const MinisignPublicKey key = [] {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    MinisignPublicKey k;
    crypto_sign_seed_keypair(k.key.data(), secret.data(), seed.data());
    k.key_id.fill(0x11);
    return k;
  }();
  return key;
}

void check_signature(std::string_view signature) {
  if (!verify_minisign(fixed_key(), bytes_of(kPackage), signature).ok()) return;
  if (verify_minisign(fixed_key(), bytes_of(kOtherPackage), signature).ok())
    finding("one signature verifies two packages", signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const SemanticVersion current = parse_semantic_version("1.30.0").value();
      auto offer = parse_update_manifest(text, current, update_platform());
      if (offer.ok() && *offer) {
        if (!(*offer)->url.starts_with("https://")) finding("an offer fetches over plain HTTP", text);
        check_signature((*offer)->signature);
      }
      break;
    }
    case 1: check_signature(text); break;
    case 2:
      (void)parse_minisign_public_key(text);
      (void)parse_updater_public_key(text);
      break;
    case 3: {
      auto decoded = base64_decode(text);
      if (!decoded.ok()) break;
      auto again = base64_decode(base64_encode(bytes_of(*decoded)));
      if (!again.ok() || *again != *decoded) finding("base64 does not read back", text);
      break;
    }
  }
  return 0;
}
