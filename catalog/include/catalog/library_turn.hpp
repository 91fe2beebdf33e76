// The library folder's files and the catalog's rows change together in two kinds of
// work: the maintenance moves (a rename, a quarantine of a song), which move files and
// then write their rows, and the folder's readers (a scan, the watcher's batches), which
// look at the folder and then write rows from what they saw. Interleaved, a scan that
// read the folder before a rename writes the old name back as a new song and prunes the
// renamed row. So they take turns: each holds the library's turn from its first look at
// the folder, or its first move, to its last row write.
//
// Any thread. The turn is the process's, whatever the library. Take it before opening a
// transaction, never while holding one: the holder may be waiting for the write lock.
#pragma once

#include <mutex>

namespace tunevane::catalog {

[[nodiscard]] std::unique_lock<std::mutex> take_library_turn();

}  // namespace tunevane::catalog
