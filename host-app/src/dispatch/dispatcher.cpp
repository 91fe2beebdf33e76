/*
 * Takes a named call from the web view to the body registered for it and sends the outcome back
 * through the call's responder. invoke_handler looks the command up, then hands it to a lane or a
 * task, or decodes its parameters and runs the body on the spot. Decoding fills one slot per
 * declared parameter, from the registered states or from the JSON arguments, and a failure there
 * is answered without running the body. The answer functions turn a JSON value, ready JSON text,
 * raw bytes or an error into the response for the shell.
 */
#include "host-app/dispatcher.hpp"

#include <fmt/format.h>

#include "arg_conversion.hpp"
#include "host-app/app.hpp"
#include "host-app/async_runtime.hpp"

namespace tunevane::app {
namespace {

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

// The value under `key`, null when the arguments are not an object or lack the key.
const nlohmann::json* find_key(const Invocation& invocation, std::string_view key) {
  // std::get throws when the payload holds raw bytes, so decode rules that case out before it
  // calls here.
  const auto& args = std::get<nlohmann::json>(invocation.message.payload);
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<ArgValue> decode(const Invocation& invocation, std::string_view command, const Param& param,
                        bool optional) {
  // This check covers optional parameters too: with a bytes payload they are an error, not an
  // absent value.
  if (std::holds_alternative<RawBytes>(invocation.message.payload)) {
    return invalid_args(param.key, command,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command, param.key));
  }
  const nlohmann::json* value = find_key(invocation, param.key);
  if (value == nullptr) {
    if (optional) return ArgValue();
    return invalid_args(param.key, command, fmt::format("command {} missing required key {}", command, param.key));
  }
  // An explicit null counts as absent for an optional parameter. For a required one it goes on to
  // convert_argument like other values.
  if (optional && value->is_null()) return ArgValue();
  Result<ArgValue> converted = detail::convert_argument(*value, param.type, param.record, param.extent);
  // The converter knows neither name, so they are added here: a bad deck for dj_play reads
  // "invalid args `deck` for command `dj_play`: " and then the converter's reason.
  if (!converted.ok()) return invalid_args(param.key, command, converted.error());
  return converted;
}

void run_now(App& app, const CommandSpec& spec, Invocation&& invocation) {
  // Parameters are decoded before the body is looked up, so a call with bad arguments gets the
  // argument error even if the command has no body.
  Result<DecodedParams> params = decode_params(app.states(), invocation, spec);
  if (!params.ok()) {
    answer_error(invocation.responder, params.error());
    return;
  }
  const NowBody* body = app.commands().now_body(command_index(spec));
  if (body == nullptr) {
    answer_error(invocation.responder, not_available_text(spec.name));
    return;
  }
  // Copied before the invocation is moved into the call, because the answer goes out after the
  // body has returned. Copies share one reply slot, so this adds no second answer.
  Responder responder = invocation.responder;
  CommandCall call(app, spec, std::move(invocation), std::move(params).value());
  Outcome outcome = [&]() -> Outcome {
    try {
      return (*body)(call);
    } catch (const std::exception& e) {
      // Bodies report failures as values; an escaped exception is a fault, but the
      // caller still gets one answer and the event loop goes on.
      return Error{fmt::format("{} failed: {}", spec.name, e.what())};
    }
  }();
  answer_outcome(responder, std::move(outcome));
}

}  // namespace

// True means the invocation was taken over, not that the command succeeded: errors go to the
// responder as well. On false the invocation has not been moved from, so the caller can still
// answer it.
bool invoke_handler(App& app, Invocation&& invocation) {
  const CommandSpec* spec = find_command(invocation.message.command);
  if (spec == nullptr) return false;  // released unanswered; the shell answers
  if (spec->run == RunMode::Task) {
    // A lane body wins over a task body when a command has both.
    if (const LaneBody* lane = app.commands().lane_body(command_index(*spec))) {
      post_lane_command(app, *spec, std::move(invocation), *lane);
      return true;
    }
    // A task command without a body still goes through spawn_command_task, so its error takes the
    // same route as a real outcome.
    static const TaskBody kNotAvailable = [](CommandCall& call) -> boost::asio::awaitable<Outcome> {
      co_return Error{not_available_text(call.command())};
    };
    const TaskBody* body = app.commands().task_body(command_index(*spec));
    spawn_command_task(app, *spec, std::move(invocation), body ? *body : kNotAvailable);
    return true;
  }
  run_now(app, *spec, std::move(invocation));
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string not_available_text(std::string_view command) {
  return fmt::format("`{}` is not available in this build", command);
}

Result<ArgValue> decode_argument(const Invocation& invocation, std::string_view command, const Param& param) {
  return decode(invocation, command, param, false);
}

Result<ArgValue> decode_optional_argument(const Invocation& invocation, std::string_view command,
                                          const Param& param) {
  return decode(invocation, command, param, true);
}

Result<DecodedParams> decode_params(const StateRegistry& registry, const Invocation& invocation,
                                    const CommandSpec& spec) {
  DecodedParams out;
  for (size_t i = 0; i < spec.params.size(); ++i) {
    // Slot i belongs to parameter i in both arrays. A state parameter fills states[i] and leaves
    // args[i] as it was, and the other kinds do the reverse.
    const Param& p = spec.params[i];
    if (p.kind == ParamKind::State) {
      TRY_ASSIGN(out.states[i], decode_state(registry, spec.name, p.key, p.state));
    } else if (p.optional) {
      TRY_ASSIGN(out.args[i], decode_optional_argument(invocation, spec.name, p));
    } else {
      TRY_ASSIGN(out.args[i], decode_argument(invocation, spec.name, p));
    }
  }
  return out;
}

void answer_value(const Responder& responder, const nlohmann::json& value) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8. The caller then gets an error answer in
    // place of the value.
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    answer_error(responder, fmt::format("JSON error: {}", e.what()));
    return;
  }
  responder.respond(InvokeResponse{true, std::move(text)});
}

void answer_error(const Responder& responder, std::string_view message) {
  // Error texts come from file names and user input too: never let one fail to be sent.
  std::string text = nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  responder.respond(InvokeResponse{false, std::move(text)});
}

// The text is sent as it stands, without a parse, so the body must supply valid JSON.
void answer_json_text(const Responder& responder, std::string json_text) {
  responder.respond(InvokeResponse{true, std::move(json_text)});
}

void answer_bytes(const Responder& responder, RawBytes bytes) {
  responder.respond(InvokeResponse{true, std::move(bytes)});
}

void answer_outcome(const Responder& responder, Outcome outcome) {
  auto& data = outcome.data();
  // The numbers follow the order of the alternatives inside Outcome: value, JSON text, bytes,
  // error. A change to that order must be made here too.
  switch (data.index()) {
    case 0: answer_value(responder, std::get<0>(data)); break;
    case 1: answer_json_text(responder, std::move(std::get<1>(data).text)); break;
    case 2: answer_bytes(responder, std::move(std::get<2>(data))); break;
    default: answer_error(responder, std::get<3>(data).message); break;
  }
}

Result<std::shared_ptr<void>> decode_state(const StateRegistry& registry, std::string_view command,
                                           std::string_view key, StateKind kind) {
  // The shared handle keeps the state alive for as long as the command holds it.
  std::shared_ptr<void> handle = registry.get_by_kind(kind);
  if (handle) return handle;
  return Error{fmt::format(
      "state not managed for field `{}` on command `{}`. You must register the state before using this command",
      key, command)};
}

}  // namespace tunevane::app
