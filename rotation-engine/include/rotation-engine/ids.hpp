// Identities used by the singer line: singers, queued requests and songs. Each is a UUID
// wrapped in its own type so that a request id can never be passed where a singer id is
// meant. Plain values; any thread.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/uuid.hpp"

namespace tunevane::rotation {

template <typename Tag>
class TypedId {
 public:
  TypedId() = default;
  explicit TypedId(const Uuid& uuid) : uuid_(uuid) {}

  // A fresh random (version 4) id.
  static TypedId random() { return TypedId(uuid_v4()); }

  // Accepts the textual forms of `Uuid::parse`: 32 hex digits, hyphenated, braced, or
  // behind "urn:uuid:"; either case.
  static std::optional<TypedId> parse(std::string_view text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) return std::nullopt;
    return TypedId(*uuid);
  }

  const Uuid& uuid() const { return uuid_; }

  // The 36-character lower-case hyphenated form used in JSON and on screen.
  std::string to_string() const { return uuid_.to_string(); }

  // The type name and the id in parentheses, for diagnostics: "SingerId(…)".
  std::string debug_string() const { return std::string(Tag::kName) + "(" + to_string() + ")"; }

  // Ordered by the 16 bytes in byte order, which is also the order member sets sort by.
  // Ids are compared all the time while the line settles, so both comparisons work on
  // two words rather than calling memcmp.
  std::strong_ordering operator<=>(const TypedId& other) const {
    const auto [a0, a1] = words();
    const auto [b0, b1] = other.words();
    if (a0 != b0) return a0 <=> b0;
    return a1 <=> b1;
  }
  bool operator==(const TypedId& other) const { return words() == other.words(); }

 private:
  // The bytes as two big-endian words, so that word order is byte order.
  std::pair<uint64_t, uint64_t> words() const {
    uint64_t w[2];
    std::memcpy(w, uuid_.bytes.data(), sizeof w);
    if constexpr (std::endian::native == std::endian::little) {
      w[0] = __builtin_bswap64(w[0]);
      w[1] = __builtin_bswap64(w[1]);
    }
    return {w[0], w[1]};
  }

  Uuid uuid_;
};

struct SingerIdTag {
  static constexpr std::string_view kName = "SingerId";
};
struct RequestIdTag {
  static constexpr std::string_view kName = "RequestId";
};
struct SongIdTag {
  static constexpr std::string_view kName = "SongId";
};

// One singer for the life of a show.
using SingerId = TypedId<SingerIdTag>;
// One queued request. A group song's id is the request id of its song, so group ids are
// request ids too.
using RequestId = TypedId<RequestIdTag>;
// A song's identity for singers (the name-based id built from artist and title).
using SongId = TypedId<SongIdTag>;

}  // namespace tunevane::rotation

template <typename Tag>
struct std::hash<tunevane::rotation::TypedId<Tag>> {
  size_t operator()(const tunevane::rotation::TypedId<Tag>& id) const noexcept {
    return std::hash<tunevane::Uuid>{}(id.uuid());
  }
};
