// Events to the front end: a kebab-case name and a JSON payload, delivered to every
// window. Any thread may emit; the sink decides how the event reaches the views (the
// desktop shell posts it to the GTK main loop, the harness prints it as a JSON line).
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tunevane::app {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Any thread; must not block for long. `payload_json` is complete JSON text (the
  // payload's bytes as they go to the views, so fixed-byte writers stay in control).
  virtual void deliver(std::string_view name, std::string_view payload_json) = 0;

  // Any thread. Writes `payload` as JSON text and delivers it. A payload that cannot be
  // written (text that is not UTF-8) is replaced by its error text as a JSON string,
  // and the failure is logged, so an emitter never throws.
  void emit(std::string_view name, const nlohmann::json& payload);
};

// Drops every event; for start-up paths and tests that do not listen.
class NullEventSink final : public EventSink {
 public:
  void deliver(std::string_view, std::string_view) override {}
};

}  // namespace tunevane::app
