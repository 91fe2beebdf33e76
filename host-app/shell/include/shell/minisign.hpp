// Minisign signatures with Ed25519 (libsodium), as the updater checks packages: the
// public key comes from the build settings, the signature with the update manifest.
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tunevane::shell {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The text of a minisign public-key file ("untrusted comment: …\n<base64>\n").
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// The updater's setting: the base64 text of such a file.
Result<MinisignPublicKey> parse_updater_public_key(std::string_view setting);

// Checks `data` against a signature file's text (or the base64 of that text, as update
// manifests carry it): the key id must match, the signature of the data ("Ed", or "ED"
// over its BLAKE2b-512 digest) and the global signature over signature and trusted
// comment must both verify.
Status verify_minisign(const MinisignPublicKey& key, std::span<const uint8_t> data, std::string_view signature);

// Standard base64 without line breaks; padding optional on input.
std::string base64_encode(std::span<const uint8_t> bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace tunevane::shell
