/*
 * Reads minisign keys and signatures and verifies a package against them with libsodium.
 * verify_minisign parses the signature text, compares key ids, checks the signature over the data
 * and then the second signature over the trusted comment. Parsing rests on the base64 helpers,
 * which start libsodium on first use and report failure if it cannot start.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tunevane::shell {
namespace {

bool sodium_ready() {
  // Runs once, on the first call. sodium_init returns 1 when the library was already started, so
  // only a negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The lines of a small text file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(strip_line_end(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Owns copies of all its parts, so the text it was parsed from may be gone afterwards.
struct SignatureFile {
  std::array<uint8_t, 2> algorithm{};
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

Result<SignatureFile> parse_signature(std::string_view text) {
  if (!text.starts_with("untrusted comment:")) {
    // Update manifests carry the signature file itself in base64.
    TRY_ASSIGN(std::string decoded, base64_decode(text));
    if (!std::string_view(decoded).starts_with("untrusted comment:")) return Error{"the signature is not a minisign signature"};
    // Goes at most one level deep, because the decoded text has just been seen to start with the
    // expected comment.
    return parse_signature(decoded);
  }
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) return Error{"the signature is incomplete"};
  SignatureFile sig;
  TRY_ASSIGN(std::string raw, base64_decode(lines[1]));
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (raw.size() != 74) return Error{"the signature has the wrong length"};
  std::memcpy(sig.algorithm.data(), raw.data(), 2);
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // Kept without its prefix, since the second signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  TRY_ASSIGN(std::string global, base64_decode(lines[3]));
  if (global.size() != 64) return Error{"the global signature has the wrong length"};
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  if (!sodium_ready()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The computed size includes the closing NUL, which is cut off here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return Error{"the signature library could not start"};
  // Four characters carry three bytes, and the extra 3 makes up for the rounding down.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int variant = text.ends_with("=") ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // With an end pointer given, libsodium stops at the first foreign character and still reports
  // success. Comparing `end` with the end of the text is what refuses trailing characters, line
  // ends included.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, variant) != 0 ||
      end != text.data() + text.size())
    return Error{"invalid base64 text"};
  out.resize(len);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  std::vector<std::string_view> lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return Error{"not a minisign public key"};
  TRY_ASSIGN(std::string raw, base64_decode(lines[1]));
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') return Error{"not an Ed25519 minisign public key"};
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

// The setting holds the whole key file in base64, so the key is decoded twice: first the file,
// then its second line.
Result<MinisignPublicKey> parse_updater_public_key(std::string_view setting) {
  TRY_ASSIGN(std::string file, base64_decode(setting));
  return parse_minisign_public_key(file);
}

Status verify_minisign(const MinisignPublicKey& key, std::span<const uint8_t> data, std::string_view signature) {
  if (!sodium_ready()) return Error{"the signature library could not start"};
  TRY_ASSIGN(SignatureFile sig, parse_signature(signature));
  // Compared before any cryptography, so a package signed with a different key gets its own
  // message.
  if (sig.key_id != key.key_id) return Error{"the package is signed with another key"};
  std::vector<uint8_t> message;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. The letter case is the
  // only difference between them.
  if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D') {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), data.data(), data.size(), nullptr, 0);
  } else if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd') {
    message.assign(data.begin(), data.end());
  } else {
    return Error{"unknown signature algorithm"};
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0)
    return Error{"the package signature does not verify"};
  // The second signature covers the first one followed by the trusted comment, which ties the
  // comment to this package. The untrusted comment is covered by neither.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return Error{"the signature's trusted comment does not verify"};
  return ok_status();
}

}  // namespace tunevane::shell
