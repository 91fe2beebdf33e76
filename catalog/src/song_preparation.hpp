// The songs a scan writes, prepared (file name parsed, zip checked, search text and
// group key made) on every core while the scan's thread writes the ones before them, so
// the database's one writer does not wait for the checks to end before its first row.
// Songs come out in the order given, which numbers their rows.
// Made, read and destroyed on the scan's thread; the preparing runs on TBB's workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tbb/task_group.h>

#include "catalog/song_writes.hpp"
#include "walk_detail.hpp"

namespace tunevane::catalog::detail {

struct PreparedSong {
  ScannedSong song;
  std::string search_text;
  std::string group_key;
};

class SongPreparation {
 public:
  // Starts at once. `folder` and every entry outlive the preparation.
  SongPreparation(const std::filesystem::path& folder, std::vector<const WalkEntry*> entries);
  // Stops what has not started and waits for what has.
  ~SongPreparation();
  SongPreparation(const SongPreparation&) = delete;
  SongPreparation& operator=(const SongPreparation&) = delete;

  size_t size() const { return entries_.size(); }
  // The song of entry `i`, waiting for it (or preparing songs itself) until it is ready.
  const PreparedSong& at(size_t i);

 private:
  // Claims the next batch not yet claimed and prepares it; false when none is left.
  bool prepare_next();

  const std::filesystem::path& folder_;
  const std::vector<const WalkEntry*> entries_;
  const size_t batches_;
  // Per batch, made by whoever prepares it: the songs' memory is taken and first
  // touched on the cores that check the files, not by the writer.
  std::unique_ptr<std::unique_ptr<PreparedSong[]>[]> songs_;
  std::unique_ptr<std::atomic<bool>[]> ready_;  // per batch
  std::atomic<size_t> next_batch_{0};
  std::atomic<bool> stopping_{false};
  tbb::task_group helpers_;
};

}  // namespace tunevane::catalog::detail
