// Small builders for line tests: singers named by one letter, songs and groups by number,
// and a compact text of a line's order ("A B C+D E") to compare against.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "rotation-engine/line.hpp"

namespace tunevane::rotation::testing {

inline Uuid numbered_uuid(uint8_t kind, uint32_t n) {
  Uuid u;
  u.bytes[0] = kind;
  u.bytes[12] = static_cast<uint8_t>(n >> 24);
  u.bytes[13] = static_cast<uint8_t>(n >> 16);
  u.bytes[14] = static_cast<uint8_t>(n >> 8);
  u.bytes[15] = static_cast<uint8_t>(n);
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

// Singer 'A' is named "A"; ids sort in letter order.
inline SingerId sid(char letter) { return SingerId(numbered_uuid(1, static_cast<uint32_t>(letter))); }
inline RequestId rid(uint32_t n) { return RequestId(numbered_uuid(2, n)); }

// Song n: request id n, label "song n".
inline LineSong song(uint32_t n) {
  return LineSong{rid(n), SongId(numbered_uuid(3, n)), "song " + std::to_string(n)};
}

inline LineEntry singer(char letter, std::initializer_list<LineSong> pocket = {}) {
  LineEntry e;
  e.singer = sid(letter);
  e.name = std::string(1, letter);
  e.pocket.assign(pocket.begin(), pocket.end());
  return e;
}

// A singer who has sung before (in an earlier lap).
inline LineEntry returning(LineEntry e) {
  e.last_performed_turn = 1;
  return e;
}
inline LineEntry sung(LineEntry e) {
  e.last_performed_turn = 1;
  e.had_turn_this_lap = true;
  return e;
}
inline LineEntry paused(LineEntry e) {
  e.paused = true;
  return e;
}

inline Block block(uint32_t group, std::initializer_list<LineEntry> seats) {
  return Block{rid(group), song(group), std::vector<LineEntry>(seats), std::nullopt};
}

inline std::vector<Slot> seats(std::initializer_list<LineEntry> entries) {
  std::vector<Slot> out;
  for (const auto& e : entries) out.push_back(Slot::seat(e));
  return out;
}

// A pending group of song `group` whose markers are not placed: callers put them.
inline PendingGroup pending(uint32_t group, std::initializer_list<char> members) {
  PendingGroup g{rid(group), song(group), {}, std::nullopt};
  for (char m : members) g.members.push_back(sid(m));
  return g;
}

// "A B C+D": seats by name, a block's seats joined by "+".
inline std::string order(const std::vector<Slot>& slots) {
  std::string out;
  for (const auto& slot : slots) {
    if (!out.empty()) out += ' ';
    bool first = true;
    for (const auto& e : slot.entries()) {
      if (!first) out += '+';
      out += e.name;
      first = false;
    }
  }
  return out;
}

// Request numbers of a pocket, front first: "3 7 9".
inline std::string pocket_of(const LineEntry& e) {
  std::string out;
  for (const auto& s : e.pocket) {
    if (!out.empty()) out += ' ';
    out += std::to_string(s.request_id.uuid().bytes[15] | (s.request_id.uuid().bytes[14] << 8));
  }
  return out;
}

}  // namespace tunevane::rotation::testing
