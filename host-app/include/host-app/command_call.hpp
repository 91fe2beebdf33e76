// One decoded command call as its body sees it: the table entry, the application, the
// invocation (calling view, raw body, headers) and the parameters decoded in the
// table's order. A body reads its arguments by key and its states by type; asking for a
// key or a type with a different table type is a programming error (asserted).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-app/command_table.hpp"
#include "host-app/invocation.hpp"
#include "host-app/state_kind.hpp"

namespace tunevane::app {

class App;

// A decoded argument. Json, JsonList, Record and RecordList arguments are kept as the
// (checked) JSON value; the other types as their C++ form.
using ArgValue = std::variant<std::monostate,  // absent optional argument
                              std::string, bool, uint8_t, uint16_t, uint32_t, uint64_t, int64_t, float, double,
                              std::vector<std::string>, std::vector<int64_t>,
                              std::vector<std::pair<std::string, std::string>>,
                              std::vector<std::pair<std::string, int64_t>>, std::map<std::string, std::string>,
                              nlohmann::json>;

// The decoded parameters, one slot per table parameter, in order.
struct DecodedParams {
  std::array<std::shared_ptr<void>, kMaxParams> states{};
  std::array<ArgValue, kMaxParams> args{};
};

class CommandCall {
 public:
  CommandCall(App& app, const CommandSpec& spec, Invocation invocation, DecodedParams params)
      : app_(&app), spec_(&spec), invocation_(std::move(invocation)), params_(std::move(params)) {}

  App& app() const { return *app_; }
  const CommandSpec& spec() const { return *spec_; }
  std::string_view command() const { return spec_->name; }
  const Invocation& invocation() const { return invocation_; }
  const WebViewRef& web_view() const { return invocation_.message.web_view; }
  const Responder& responder() const { return invocation_.responder; }

  // The handle of a state the command declares.
  template <typename S>
  std::shared_ptr<S> state() const {
    return std::static_pointer_cast<S>(state_slot(ManagedState<S>::kind));
  }

  // A required argument's value.
  template <typename T>
  const T& arg(std::string_view key) const {
    const ArgValue& v = params_.args[index_of(key)];
    assert(std::holds_alternative<T>(v));
    return std::get<T>(v);
  }

  // An optional argument's value, or nothing when it was left out or sent as null.
  template <typename T>
  std::optional<T> optional_arg(std::string_view key) const {
    const ArgValue& v = params_.args[index_of(key)];
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    assert(std::holds_alternative<T>(v));
    return std::get<T>(v);
  }

  // True when the argument was given (always true for a required one).
  bool has_arg(std::string_view key) const {
    return !std::holds_alternative<std::monostate>(params_.args[index_of(key)]);
  }

 private:
  size_t index_of(std::string_view key) const {
    for (size_t i = 0; i < spec_->params.size(); ++i) {
      const Param& p = spec_->params[i];
      if (p.kind == ParamKind::Argument && p.key == key) return i;
    }
    assert(false && "argument key not in the command's table entry");
    return 0;
  }
  const std::shared_ptr<void>& state_slot(StateKind kind) const {
    for (size_t i = 0; i < spec_->params.size(); ++i) {
      const Param& p = spec_->params[i];
      if (p.kind == ParamKind::State && p.state == kind) return params_.states[i];
    }
    assert(false && "state not in the command's table entry");
    return params_.states[0];
  }

  App* app_;
  const CommandSpec* spec_;
  Invocation invocation_;
  DecodedParams params_;
};

}  // namespace tunevane::app
