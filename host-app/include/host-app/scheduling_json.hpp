// The JSON form of an audio thread's scheduling, as "dj-state" and the player's status
// show it: {"kind":"fifo","priority":20,"nice":0,"text":"SCHED_FIFO priority 20"}.
#pragma once

#include "common/json_writer.hpp"
#include "common/realtime.hpp"

namespace tunevane::app {

inline void write_scheduling(JsonWriter& w, const ThreadScheduling& s) {
  w.begin_object();
  w.key("kind").string_value(s.kind_name());
  w.key("priority").int_value(s.priority).key("nice").int_value(s.nice);
  w.key("text").string_value(s.text());
  w.end_object();
}

}  // namespace tunevane::app
