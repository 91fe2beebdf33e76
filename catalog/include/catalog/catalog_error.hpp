// The errors of the catalog layer. Catalog functions return Result<T> whose error is
// already the display text of one of five kinds ("Database error: ..."), since that
// text is all that commands ever hand on. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace tunevane::catalog {

enum class CatalogErrorKind { Io, Database, Walk, Zip, NotInitialized };

// "I/O error: {}", "Database error: {}", "Directory walk error: {}", "ZIP error: {}",
// "Not initialized: {}".
Error catalog_error(CatalogErrorKind kind, std::string_view message);

inline Error database_error(std::string_view message) {
  return catalog_error(CatalogErrorKind::Database, message);
}

// The message of a query that had to return a row and returned none.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// Turns a raw database failure (the library's own text) into the Database kind.
template <typename T>
Result<T> as_database(Result<T> result) {
  if (result.ok()) return result;
  return database_error(std::move(result).take_error().message);
}

}  // namespace tunevane::catalog

// DB_TRY / DB_TRY_ASSIGN: as TRY / TRY_ASSIGN for calls that return the database
// library's raw text, which the enclosing catalog function reports as a Database error.
#define DB_TRY(expr) TRY(::tunevane::catalog::as_database(expr))
#define DB_TRY_ASSIGN(lhs, expr) TRY_ASSIGN(lhs, ::tunevane::catalog::as_database(expr))
