// Errors as values: a Result holds either a value or the error text meant for the user.
// The program's failures are texts, so the error side is always a std::string.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tunevane {

// The error side of a Result, kept apart so that `return Error{"..."}` reads plainly.
struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(data_).message; }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

  template <typename U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return error_; }
  Error take_error() && { assert(failed_); return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tunevane

#define TUNEVANE_CONCAT_INNER(a, b) a##b
#define TUNEVANE_CONCAT(a, b) TUNEVANE_CONCAT_INNER(a, b)

// TRY(expr): returns the error of a failed Result from the enclosing function.
#define TRY(expr)                                                  \
  do {                                                             \
    auto&& tunevane_try_result_ = (expr);                          \
    if (!tunevane_try_result_.ok())                                \
      return std::move(tunevane_try_result_).take_error();         \
  } while (0)

// TRY_ASSIGN(lhs, expr): binds the value of a Result or returns its error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(TUNEVANE_CONCAT(tunevane_try_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                            \
  auto tmp = (expr);                                               \
  if (!tmp.ok()) return std::move(tmp).take_error();               \
  lhs = std::move(tmp).value()
