/*
 * Turns join policies into text and back; parsing compares against the printed names, so both
 * directions share one set of strings.
 */
#include "rotation-engine/line_model.hpp"

namespace tunevane::rotation {

std::string_view join_policy_text(JoinPolicy policy) {
  switch (policy) {
    case JoinPolicy::EndOfLine: return "end-of-line";
    case JoinPolicy::EndOfLap: return "end-of-lap";
    case JoinPolicy::AlternateNewReturning: return "alternate-new-returning";
  }
  return "end-of-line";
}

std::optional<JoinPolicy> parse_join_policy(std::string_view text) {
  // A policy left out of this list prints but never parses.
  for (JoinPolicy p : {JoinPolicy::EndOfLine, JoinPolicy::EndOfLap, JoinPolicy::AlternateNewReturning})
    if (join_policy_text(p) == text) return p;
  return std::nullopt;
}

}  // namespace tunevane::rotation
