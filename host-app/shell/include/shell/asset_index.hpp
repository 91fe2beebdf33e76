// The embedded front end: every file of frontend/ stored as one brotli stream under its
// "/"-rooted path, found in constant time through a perfect hash built with the index,
// and the script hashes that join the security policy. Read-only data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tunevane::shell {

struct AssetEntry {
  std::string_view key;                // "/index.html"
  std::span<const uint8_t> compressed;  // one brotli stream
};

// The entry whose key equals `key` exactly (case included), or null.
const AssetEntry* find_asset(std::string_view key) noexcept;

// Every entry, sorted by key.
std::span<const AssetEntry> all_assets() noexcept;

// The bytes of an entry as served (its stream decompressed).
Result<std::string> asset_bytes(const AssetEntry& entry);

// One "'sha256-…'" source per script file (key ending in ".js").
std::span<const std::string_view> common_script_hashes() noexcept;

// The hash sources of the inline scripts of an HTML page; empty for other keys.
std::span<const std::string_view> page_script_hashes(std::string_view page) noexcept;

// The media type sent with a file, by the key's extension.
std::string_view media_type_for(std::string_view key) noexcept;

}  // namespace tunevane::shell
