// The layout of the generated asset index (written by tools/asset_pack.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/asset_index.hpp"

namespace tunevane::shell::detail {

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key
  std::span<const int16_t> slots;       // power-of-two size; -1 marks an empty slot
  uint32_t seed;
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> pages;
};

extern const AssetTable kAssetTable;

// The slot hash the packer used: FNV-1a started from the seed, then mixed so that every
// bit of the seed reaches the low bits a slot takes. Without the mixing only as many
// seeds differ as there are slots, and a front end of a few more files found none.
inline uint32_t slot_hash(std::string_view key, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace tunevane::shell::detail
