#include "song_preparation.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "catalog/normalize.hpp"

namespace tunevane::catalog::detail {

namespace {

// Small enough that the writer's first row waits for little, big enough that claiming
// a batch costs nothing beside checking its zips.
constexpr size_t kSongsPerBatch = 64;

}  // namespace

SongPreparation::SongPreparation(const std::filesystem::path& folder, std::vector<const WalkEntry*> entries)
    : folder_(folder),
      entries_(std::move(entries)),
      batches_((entries_.size() + kSongsPerBatch - 1) / kSongsPerBatch),
      songs_(std::make_unique<std::unique_ptr<PreparedSong[]>[]>(batches_)),
      ready_(std::make_unique<std::atomic<bool>[]>(batches_)) {
  // Batches are claimed in order, so they come ready about in the order they are written.
  const int helpers = tbb::this_task_arena::max_concurrency();
  for (int h = 0; h < helpers; ++h)
    helpers_.run([this] {
      while (prepare_next()) {
      }
    });
}

SongPreparation::~SongPreparation() {
  stopping_.store(true, std::memory_order_relaxed);
  helpers_.wait();
  // Every song holds several texts, allocated on the helpers: given back one by one on
  // the writer's thread, a big library's would hold the scan up after its commit.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, batches_), [this](const tbb::blocked_range<size_t>& range) {
    for (size_t b = range.begin(); b != range.end(); ++b) songs_[b].reset();
  });
}

bool SongPreparation::prepare_next() {
  if (stopping_.load(std::memory_order_relaxed)) return false;
  const size_t batch = next_batch_.fetch_add(1, std::memory_order_relaxed);
  if (batch >= batches_) return false;
  const size_t first = batch * kSongsPerBatch;
  const size_t end = std::min(entries_.size(), first + kSongsPerBatch);
  auto songs = std::make_unique<PreparedSong[]>(end - first);
  for (size_t i = first; i < end; ++i) {
    const WalkEntry& entry = *entries_[i];
    PreparedSong& prepared = songs[i - first];
    // The walk yields song files only, so every entry has its song.
    prepared.song = std::move(*scan_entry(folder_, entry, entry.length));
    const ScannedSong& s = prepared.song;
    prepared.search_text = song_search_text(s.artist, s.title, s.filename);
    prepared.group_key = group_key(s.artist, s.title);
  }
  songs_[batch] = std::move(songs);
  ready_[batch].store(true, std::memory_order_release);
  ready_[batch].notify_all();
  return true;
}

const PreparedSong& SongPreparation::at(size_t i) {
  std::atomic<bool>& ready = ready_[i / kSongsPerBatch];
  // A helper that has not started yet (or a machine with no spare core) must not keep
  // the writer waiting: it takes the next batch itself, and waits only once every batch
  // is claimed and its own is still being prepared.
  while (!ready.load(std::memory_order_acquire))
    if (!prepare_next()) ready.wait(false, std::memory_order_acquire);
  return songs_[i / kSongsPerBatch][i % kSongsPerBatch];
}

}  // namespace tunevane::catalog::detail
