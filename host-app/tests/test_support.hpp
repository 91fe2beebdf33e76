// Helpers for the host-app tests: a recording event sink, and calls of commands that
// wait for their one answer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-app/app.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/event_sink.hpp"

namespace tunevane::app::testing {

class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };
  void deliver(std::string_view name, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::string(payload_json)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// What one call got back, and how often it was answered.
struct Answer {
  bool handled = false;  // invoke_handler's result
  int answers = 0;
  bool ok = false;
  std::string json_text;  // the JSON text (value or error string)
  RawBytes bytes;
  std::thread::id thread;

  // The error text, unquoted; empty for a success.
  std::string error() const { return ok ? std::string() : nlohmann::json::parse(json_text).get<std::string>(); }
  nlohmann::json value() const { return nlohmann::json::parse(json_text); }
};

// A call in flight; wait() returns once it has been answered (or the timeout passed).
class PendingCall {
 public:
  PendingCall() : state_(std::make_shared<State>()) {}

  ReplyFunction reply_function() const {
    auto state = state_;
    return [state](const WebViewRef&, std::string_view, InvokeResponse response, uint32_t, uint32_t) {
      std::lock_guard lock(state->mutex);
      Answer& a = state->answer;
      ++a.answers;
      a.ok = response.ok;
      a.thread = std::this_thread::get_id();
      if (response.is_json()) a.json_text = response.json_text();
      else a.bytes = response.bytes();
      state->cv.notify_all();
    };
  }

  void set_handled(bool handled) {
    std::lock_guard lock(state_->mutex);
    state_->answer.handled = handled;
  }

  Answer wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->answer.answers > 0 || !state_->answer.handled; });
    return state_->answer;
  }

  Answer now() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    Answer answer;
  };
  std::shared_ptr<State> state_;
};

inline PendingCall start_call(App& app, const std::string& command, InvokePayload payload,
                              std::vector<InvokeHeader> headers = {}) {
  PendingCall pending;
  Invocation inv = make_invocation(WebViewRef{"main", nullptr}, command, std::move(payload), 1, 2,
                                   pending.reply_function());
  inv.message.headers = std::move(headers);
  pending.set_handled(true);
  bool handled = invoke_handler(app, std::move(inv));
  pending.set_handled(handled);
  return pending;
}

// Calls a command and waits for its answer.
inline Answer call(App& app, const std::string& command, nlohmann::json args = nlohmann::json::object()) {
  return start_call(app, command, std::move(args)).wait();
}

// A call that should succeed: its value (null, with a failed expectation, if it did not).
inline nlohmann::json call_ok(App& app, const std::string& command, nlohmann::json args = nlohmann::json::object()) {
  Answer a = call(app, command, std::move(args));
  EXPECT_TRUE(a.ok) << command << ": " << a.json_text;
  return a.ok ? a.value() : nlohmann::json();
}

// A call that should fail: its error text (empty, with a failed expectation, if it did not).
inline std::string call_error(App& app, const std::string& command, nlohmann::json args = nlohmann::json::object()) {
  Answer a = call(app, command, std::move(args));
  EXPECT_FALSE(a.ok) << command << ": " << a.json_text;
  return a.ok ? std::string() : a.error();
}

}  // namespace tunevane::app::testing
