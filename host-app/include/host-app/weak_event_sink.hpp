// Events through a sink held weakly, for a thread that may outlive the App: once the App
// and the windows have let go of their sink, events are dropped instead of keeping the
// sink alive (and so destroyed on that thread) past the views it reaches. Any thread.
#pragma once

#include <memory>
#include <string_view>

#include "host-app/event_sink.hpp"

namespace tunevane::app {

class WeakEventSink final : public EventSink {
 public:
  explicit WeakEventSink(std::weak_ptr<EventSink> target) : target_(std::move(target)) {}
  void deliver(std::string_view name, std::string_view payload_json) override {
    if (std::shared_ptr<EventSink> target = target_.lock()) target->deliver(name, payload_json);
  }

 private:
  std::weak_ptr<EventSink> target_;
};

}  // namespace tunevane::app
