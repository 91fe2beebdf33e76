/*
 * Turns a line error into text in two forms, both chosen by a switch over its kind. One is a
 * sentence to show to people, the other a short tag that repeats the kind's name. Both read the
 * same two fields, the kind and the optional singer, and change nothing, so they can be called in
 * any order.
 */
#include "rotation-engine/line_error.hpp"

#include <fmt/format.h>

namespace tunevane::rotation {

// Only the two kinds that speak of one particular singer print the id; for the others a stored
// singer does not show in the text.
std::string LineError::message() const {
  switch (kind_) {
    case Kind::IncomingRequestSettled: return "Incoming request is no longer pending";
    case Kind::UnknownSinger: return "singer is not in the line";
    case Kind::TurnInProgress: return "a turn is already in progress";
    case Kind::NoTurnInProgress: return "no turn is in progress";
    case Kind::BadGroupSize: return fmt::format("group songs need 2-{} distinct singers", kMaxGroupSize);
    case Kind::AlreadyInGroup:
      // The singer is optional, so an error made without one prints an empty id here instead of
      // reading an empty optional.
      return fmt::format("singer {} already has a seat in a group block", singer_ ? singer_->to_string() : "");
    case Kind::MemberPaused:
      return fmt::format("singer {} is in the pause queue", singer_ ? singer_->to_string() : "");
    case Kind::UnknownGroup: return "unknown group song";
    case Kind::DuplicateGroup: return "that group already has a song queued \u2014 let them sing it first";
    case Kind::BadPosition: return "position is out of range";
    case Kind::CircularGroupOrder:
      return "That order would make group songs wait on each other. Move a solo song instead, or keep the "
             "shared group songs in the same order.";
    case Kind::AlreadyInLine: return "singer is already in the line";
  }
  // Reached only when the kind holds a value that no case lists.
  return "unknown line error";
}

std::string LineError::debug_string() const {
  std::string_view name;
  switch (kind_) {
    case Kind::IncomingRequestSettled: name = "IncomingRequestSettled"; break;
    case Kind::UnknownSinger: name = "UnknownSinger"; break;
    case Kind::TurnInProgress: name = "TurnInProgress"; break;
    case Kind::NoTurnInProgress: name = "NoTurnInProgress"; break;
    case Kind::BadGroupSize: name = "BadGroupSize"; break;
    case Kind::AlreadyInGroup: name = "AlreadyInGroup"; break;
    case Kind::MemberPaused: name = "MemberPaused"; break;
    case Kind::UnknownGroup: name = "UnknownGroup"; break;
    case Kind::DuplicateGroup: name = "DuplicateGroup"; break;
    case Kind::BadPosition: name = "BadPosition"; break;
    case Kind::CircularGroupOrder: name = "CircularGroupOrder"; break;
    case Kind::AlreadyInLine: name = "AlreadyInLine"; break;
  }
  // Any kind gets the singer in parentheses when one is stored, unlike in the sentence form.
  if (singer_) return fmt::format("{}({})", name, singer_->debug_string());
  return std::string(name);
}

}  // namespace tunevane::rotation
