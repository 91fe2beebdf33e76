// One command call as the shell hands it to the dispatcher, and its one-shot way back.
// GTK-free: the calling web view is an opaque handle that the shell fills in. An
// Invocation is moved, never copied in depth, from the shell to the dispatcher, to the
// command and, for task commands, into the task.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tunevane::app {

using RawBytes = std::vector<uint8_t>;

// The calling web view. The dispatcher never looks inside `native`; the shell puts its
// own view pointer there and reads it back in the bodies that touch windows.
struct WebViewRef {
  std::string window_label;
  void* native = nullptr;
};

// The arguments of a call: normally a JSON object keyed by the camelCase argument keys,
// or raw bytes when the front end sent a binary body.
using InvokePayload = std::variant<nlohmann::json, RawBytes>;

// One request header of a call, name in lower case (only raw-body commands read them).
struct InvokeHeader {
  std::string name;
  std::string value;
};

struct InvokeMessage {
  WebViewRef web_view;
  std::string command;  // exactly as the front end wrote it
  InvokePayload payload = nlohmann::json::object();
  std::vector<InvokeHeader> headers;

  // The value of header `name` (compared in lower case), if sent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// What the shell's reply function receives: resolve or reject, with JSON text or raw
// bytes. Error answers are always JSON text (a JSON string).
struct InvokeResponse {
  bool ok = true;
  std::variant<std::string, RawBytes> body;

  bool is_json() const { return body.index() == 0; }
  const std::string& json_text() const { return std::get<0>(body); }
  const RawBytes& bytes() const { return std::get<1>(body); }
};

// The shell's reply function: called once per call, from whichever thread answers.
using ReplyFunction = std::function<void(const WebViewRef& web_view, std::string_view command,
                                         InvokeResponse response, uint32_t callback, uint32_t error)>;

// The way back to the caller. Copies share one reply slot; the first answer takes the
// reply function out of the slot under its lock, so a call is answered once.
class Responder {
 public:
  Responder() = default;
  Responder(WebViewRef web_view, std::string command, uint32_t callback, uint32_t error, ReplyFunction reply);

  // Any thread. Delivers `response` when this call has not been answered yet; returns
  // false, and drops the response, when it has.
  bool respond(InvokeResponse response) const;

  // Any thread. True once an answer has been delivered (or there was no reply function).
  bool answered() const;

  const WebViewRef& web_view() const { return web_view_; }
  const std::string& command() const { return command_; }
  uint32_t callback() const { return callback_; }
  uint32_t error() const { return error_; }

 private:
  struct Slot {
    std::mutex mutex;
    ReplyFunction reply;
  };
  WebViewRef web_view_;
  std::string command_;
  uint32_t callback_ = 0;
  uint32_t error_ = 0;
  std::shared_ptr<Slot> slot_;
};

// A resolved permission entry that the shell attaches to a call of its own commands.
// Carried along for the shell's sake; none of the program's commands reads it.
struct PermissionEntry {
  std::string identifier;
  nlohmann::json scope;
};

struct Invocation {
  InvokeMessage message;
  Responder responder;
  std::optional<std::vector<PermissionEntry>> permissions;
};

// Builds an Invocation whose responder calls `reply`; for the shell, the harness and tests.
Invocation make_invocation(WebViewRef web_view, std::string command, InvokePayload payload,
                           uint32_t callback, uint32_t error, ReplyFunction reply);

}  // namespace tunevane::app
