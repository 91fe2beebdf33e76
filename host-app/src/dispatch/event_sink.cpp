/*
 * Writes an event's payload as JSON text and delivers it; a payload that cannot be written is
 * logged and replaced by an error string, so the event still goes out.
 */
#include "host-app/event_sink.hpp"

#include <string>

#include "common/log.hpp"

namespace tunevane::app {

void EventSink::emit(std::string_view name, const nlohmann::json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    log("event {}: payload is not valid JSON: {}", name, e.what());
    text = nlohmann::json(std::string("JSON error: ") + e.what()).dump();
  }
  deliver(name, text);
}

}  // namespace tunevane::app
