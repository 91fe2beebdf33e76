// UUIDs: random (version 4) and name-based (version 5, SHA-1) values, parsing of the
// usual textual forms and the one output form (lower-case, hyphenated). Any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tunevane {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;
  bool is_nil() const;
  int version() const { return bytes[6] >> 4; }

  // Accepts 32 hex digits, the hyphenated form, the hyphenated form in braces and
  // "urn:uuid:" followed by the hyphenated form; hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);

  auto operator<=>(const Uuid&) const = default;
};

// A fresh random UUID from the operating system's random source.
Uuid uuid_v4();

// Name-based UUID: SHA-1 of the namespace bytes followed by the name bytes.
Uuid uuid_v5(const Uuid& name_space, std::string_view name);

// The OID namespace, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
const Uuid& uuid_namespace_oid();

}  // namespace tunevane

template <>
struct std::hash<tunevane::Uuid> {
  size_t operator()(const tunevane::Uuid& u) const noexcept {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
    return std::hash<uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};
