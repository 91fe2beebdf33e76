// The command dispatcher: the single door between the front end and the native core.
// It finds a call's command by name, decodes the parameters in the table's order
// (states first), runs the body at once or hands the whole call to a task, and answers
// exactly once. It checks no permission and keeps no state between calls.
//
// The shell calls `invoke_handler` on its main thread. When it returns false the call
// was not a command of this program; the shell answers `command_not_found_text(name)`.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host-app/command_call.hpp"
#include "host-app/command_table.hpp"
#include "host-app/invocation.hpp"
#include "host-app/outcome.hpp"
#include "host-app/state_registry.hpp"

namespace tunevane::app {

class App;

// Main thread (the shell's command thread). True when the name is a command: the call
// then belongs to it and is answered once, before this returns (commands answered at
// once) or later from a task. False for any other name; the invocation is released
// unanswered.
bool invoke_handler(App& app, Invocation&& invocation);

// The shell's refusal of a name that is not a command: "Command {} not found".
std::string command_not_found_text(std::string_view name);

// Decoding primitives. `command` names the command in the error texts.
//
// A managed state by kind: the registered handle, or "state not managed for field
// `{key}` on command `{command}`" and a request to register it.
Result<std::shared_ptr<void>> decode_state(const StateRegistry& registry, std::string_view command,
                                           std::string_view key, StateKind kind);

template <typename S>
Result<std::shared_ptr<S>> decode_state(const StateRegistry& registry, std::string_view command,
                                        std::string_view key) {
  TRY_ASSIGN(auto handle, decode_state(registry, command, key, ManagedState<S>::kind));
  return std::static_pointer_cast<S>(handle);
}

// A required argument converted to its table type, or "invalid args `{key}` for command
// `{command}`: {reason}".
Result<ArgValue> decode_argument(const Invocation& invocation, std::string_view command, const Param& param);

// An optional argument: absent (std::monostate) when the key is missing or null.
Result<ArgValue> decode_optional_argument(const Invocation& invocation, std::string_view command,
                                          const Param& param);

// Decodes every parameter of `spec` in order; stops at the first failure.
Result<DecodedParams> decode_params(const StateRegistry& registry, const Invocation& invocation,
                                    const CommandSpec& spec);

// Answering. Any thread; each delivers through the responder's one-shot reply slot.
// A value that cannot be written as JSON is answered as "JSON error: {}".
void answer_value(const Responder& responder, const nlohmann::json& value);
void answer_error(const Responder& responder, std::string_view message);
void answer_json_text(const Responder& responder, std::string json_text);
void answer_bytes(const Responder& responder, RawBytes bytes);
void answer_outcome(const Responder& responder, Outcome outcome);

// The text of a body that is not built yet: "`<name>` is not available in this build".
std::string not_available_text(std::string_view command);

}  // namespace tunevane::app
