/*
 * Converts 16-byte ids to and from text and makes new ones. Text of each accepted form is reduced
 * to 32 hex digits before any byte is stored, so the forms share one digit check and bad input
 * yields nullopt. New ids come from random bytes or from a SHA-1 hash, and both makers then
 * overwrite the version and variant bits.
 */
#include "common/uuid.hpp"

#include <openssl/rand.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>

namespace tunevane {
namespace {

// Returns -1 for a non-hex character, which callers must test before shifting or combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid u;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit comes first: "7f" gives 7 << 4 | 15, which is 127.
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both on a missing hyphen and on one in a digit's place.
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (!dash_place) hex.push_back(text[i]);
  }
  return parse_hex32(hex);
}

}  // namespace

std::string Uuid::to_string() const {
  // Written into place: a show's every update spells out hundreds of ids.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Steps over the hyphens already in the string, at offsets 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kDigits[bytes[i] >> 4];
    out[at++] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The accepted lengths 32, 36, 38 and 45 are distinct, so at most one form is tried.
  if (text.size() == 32) return parse_hex32(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_hyphenated(text.substr(1, 36));
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn)
    return parse_hyphenated(text.substr(kUrn.size()));
  return std::nullopt;
}

Uuid uuid_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The system random source failing is not recoverable in any useful way; fall
    // back to the C++ random device so an id is still unique in practice.
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<uint8_t>(rd());
  }
  // Keeps the low four bits and sets version 4: 0xab becomes 0x4b.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits to binary 10, the standard variant: 0xff becomes 0xbf.
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The namespace must be hashed before the name; another order would give different ids for the
  // same input.
  EVP_DigestUpdate(ctx, name_space.bytes.data(), name_space.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &digest_len);
  EVP_MD_CTX_free(ctx);
  Uuid u;
  // SHA-1 yields 20 bytes, of which the last four are dropped.
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = digest[i];
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x50);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

const Uuid& uuid_namespace_oid() {
  static const Uuid kOid = *Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  return kOid;
}

}  // namespace tunevane
