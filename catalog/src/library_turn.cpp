/*
 * Hands out a lock on one process-wide mutex, blocking until free.
 */
#include "catalog/library_turn.hpp"

namespace tunevane::catalog {

std::unique_lock<std::mutex> take_library_turn() {
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

}  // namespace tunevane::catalog
