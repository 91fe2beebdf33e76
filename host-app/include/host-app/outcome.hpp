// The outcome of a command body: a success value (a JSON value, JSON text written by a
// fixed-byte writer, or raw bytes) or an error text for the user.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "host-app/invocation.hpp"

namespace tunevane::app {

// JSON text that is answered as it stands (for answers whose bytes are fixed).
struct JsonText {
  std::string text;
};

class Outcome {
 public:
  Outcome(nlohmann::json value) : data_(std::move(value)) {}  // NOLINT: implicit by design
  Outcome(std::nullptr_t) : data_(nlohmann::json(nullptr)) {}  // NOLINT
  Outcome(JsonText text) : data_(std::move(text)) {}           // NOLINT
  Outcome(RawBytes bytes) : data_(std::move(bytes)) {}         // NOLINT
  Outcome(Error error) : data_(std::move(error)) {}            // NOLINT

  // Any other value with a JSON form (a number, a text, a list...) is a success value.
  template <typename T>
    requires(std::is_constructible_v<nlohmann::json, T> &&
             !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
             !std::is_same_v<std::remove_cvref_t<T>, RawBytes> && !std::is_same_v<std::remove_cvref_t<T>, Outcome> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
  Outcome(T&& value) : data_(nlohmann::json(std::forward<T>(value))) {}  // NOLINT

  static Outcome error(std::string message) { return Outcome(Error{std::move(message)}); }

  bool ok() const { return data_.index() != 3; }
  bool is_value() const { return data_.index() == 0; }
  bool is_json_text() const { return data_.index() == 1; }
  bool is_bytes() const { return data_.index() == 2; }

  const nlohmann::json& value() const { return std::get<0>(data_); }
  const JsonText& json_text() const { return std::get<1>(data_); }
  const RawBytes& bytes() const { return std::get<2>(data_); }
  const std::string& error_text() const { return std::get<3>(data_).message; }

  std::variant<nlohmann::json, JsonText, RawBytes, Error>& data() { return data_; }

 private:
  std::variant<nlohmann::json, JsonText, RawBytes, Error> data_;
};

// A Status as an outcome: null on success, the error text otherwise.
inline Outcome null_or_error(Status status) {
  if (status.ok()) return nullptr;
  return std::move(status).take_error();
}

}  // namespace tunevane::app
