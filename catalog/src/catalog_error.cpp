/*
 * Turns an error kind and a message into one Error whose text starts with a fixed label, so Zip
 * with "bad header" reads "ZIP error: bad header".
 */
#include "catalog/catalog_error.hpp"

namespace tunevane::catalog {

Error catalog_error(CatalogErrorKind kind, std::string_view message) {
  // Stays empty for a value outside the listed kinds, so the message then stands alone.
  std::string_view prefix;
  switch (kind) {
    case CatalogErrorKind::Io: prefix = "I/O error: "; break;
    case CatalogErrorKind::Database: prefix = "Database error: "; break;
    case CatalogErrorKind::Walk: prefix = "Directory walk error: "; break;
    case CatalogErrorKind::Zip: prefix = "ZIP error: "; break;
    case CatalogErrorKind::NotInitialized: prefix = "Not initialized: "; break;
  }
  std::string text(prefix);
  text += message;
  return Error{std::move(text)};
}

}  // namespace tunevane::catalog
