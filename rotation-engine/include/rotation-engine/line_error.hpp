// The one error of every line operation, and the result type that carries it. A failed
// operation leaves the line as it was. Plain values; any thread.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "rotation-engine/ids.hpp"

namespace tunevane::rotation {

// Largest number of singers who sing one group song together.
inline constexpr size_t kMaxGroupSize = 4;

class LineError {
 public:
  enum class Kind : uint8_t {
    IncomingRequestSettled = 0,
    UnknownSinger = 1,
    TurnInProgress = 2,
    NoTurnInProgress = 3,
    BadGroupSize = 4,
    AlreadyInGroup = 5,  // carries a singer
    MemberPaused = 6,    // carries a singer
    UnknownGroup = 7,
    DuplicateGroup = 8,
    BadPosition = 9,
    CircularGroupOrder = 10,
    AlreadyInLine = 11,
  };

  static LineError incoming_request_settled() { return LineError(Kind::IncomingRequestSettled); }
  static LineError unknown_singer() { return LineError(Kind::UnknownSinger); }
  static LineError turn_in_progress() { return LineError(Kind::TurnInProgress); }
  static LineError no_turn_in_progress() { return LineError(Kind::NoTurnInProgress); }
  static LineError bad_group_size() { return LineError(Kind::BadGroupSize); }
  static LineError already_in_group(SingerId singer) { return LineError(Kind::AlreadyInGroup, singer); }
  static LineError member_paused(SingerId singer) { return LineError(Kind::MemberPaused, singer); }
  static LineError unknown_group() { return LineError(Kind::UnknownGroup); }
  static LineError duplicate_group() { return LineError(Kind::DuplicateGroup); }
  static LineError bad_position() { return LineError(Kind::BadPosition); }
  static LineError circular_group_order() { return LineError(Kind::CircularGroupOrder); }
  static LineError already_in_line() { return LineError(Kind::AlreadyInLine); }

  Kind kind() const { return kind_; }
  // The singer of `AlreadyInGroup` and `MemberPaused`; none for the other kinds.
  const std::optional<SingerId>& singer() const { return singer_; }

  // The text the user sees, for example "singer is not in the line".
  std::string message() const;
  // The variant's name, with the singer's debug form for the two that carry one.
  std::string debug_string() const;

  bool operator==(const LineError&) const = default;

 private:
  explicit LineError(Kind kind, std::optional<SingerId> singer = std::nullopt)
      : kind_(kind), singer_(singer) {}

  Kind kind_;
  std::optional<SingerId> singer_;
};

// A value or one LineError. `to_result()` turns it into the program's Result, whose error
// is the display text that commands answer with.
template <typename T>
class [[nodiscard]] LineResult {
 public:
  LineResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  LineResult(LineError error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const LineError& error() const { assert(!ok()); return std::get<1>(data_); }

  Result<T> to_result() && {
    if (ok()) return std::get<0>(std::move(data_));
    return Error{error().message()};
  }

 private:
  std::variant<T, LineError> data_;
};

template <>
class [[nodiscard]] LineResult<void> {
 public:
  LineResult() = default;
  LineResult(LineError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const LineError& error() const { assert(!ok()); return *error_; }

  Status to_result() && {
    if (ok()) return ok_status();
    return Error{error_->message()};
  }

 private:
  std::optional<LineError> error_;
};

using LineStatus = LineResult<void>;

}  // namespace tunevane::rotation
