/*
 * Finds the front end's embedded files by key and unpacks them on request. The generated table is
 * constant, so lookups allocate nothing and their results stay valid for the whole run; only
 * asset_bytes builds a new string. serve_asset combines the parts: entry, bytes, script hashes for
 * a page, then media type.
 */
#include "shell/asset_index.hpp"

#include <brotli/decode.h>

#include <memory>

#include "asset_index_data.hpp"

namespace tunevane::shell {

using detail::kAssetTable;

const AssetEntry* find_asset(std::string_view key) noexcept {
  const auto& slots = kAssetTable.slots;
  if (slots.empty()) return nullptr;
  // One probe is enough only if the packer's seed gives each key its own slot. The mask stands for
  // a modulo and needs a power-of-two size: with 8 slots it keeps the low 3 bits.
  int16_t index = slots[detail::slot_hash(key, kAssetTable.seed) & (slots.size() - 1)];
  if (index < 0) return nullptr;
  const AssetEntry& entry = kAssetTable.entries[static_cast<size_t>(index)];
  // An unknown key can land on a used slot, so the full key must still match.
  return entry.key == key ? &entry : nullptr;
}

std::span<const AssetEntry> all_assets() noexcept { return kAssetTable.entries; }

Result<std::string> asset_bytes(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return Error{"brotli decoder could not be created"};
  std::string out;
  size_t available_in = entry.compressed.size();
  const uint8_t* next_in = entry.compressed.data();
  uint8_t buffer[16384];
  for (;;) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Output is taken before the result is examined, since the final successful step may also have
    // filled part of the buffer.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was supplied at the start, so a request for more means the data ends early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Error{"asset " + std::string(entry.key) + " is truncated"};
    return Error{"asset " + std::string(entry.key) + " is corrupt: " +
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))};
  }
}

std::span<const std::string_view> common_script_hashes() noexcept { return kAssetTable.script_hashes; }

// An unknown page gives an empty span, which serve_asset treats as no hashes beyond the common
// ones.
std::span<const std::string_view> page_script_hashes(std::string_view page) noexcept {
  for (const auto& p : kAssetTable.pages) {
    if (p.page == page) return p.hashes;
  }
  return {};
}

std::string_view media_type_for(std::string_view key) noexcept {
  size_t dot = key.rfind('.');
  size_t slash = key.rfind('/');
  // A dot before the last slash belongs to a folder: "a.b/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = key.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},  {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},          {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"webp", "image/webp"},
      {"wav", "audio/wav"},                  {"woff2", "font/woff2"},
      {"md", "text/markdown; charset=utf-8"}, {"txt", "text/plain; charset=utf-8"},
      {"ico", "image/x-icon"},
  };
  // The match is case-sensitive, so "PNG" falls through to the generic type.
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace tunevane::shell
