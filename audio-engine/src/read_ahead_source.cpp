/*
 * Runs the inner source on a worker thread and passes its samples through a ring to read(), which
 * never waits for the worker. written_ and read_ are running sample totals, reduced modulo the
 * ring size only to find a place in it, so their difference is the amount buffered. The producer
 * copies samples before publishing written_, and sets ended_ after the final total, so a reader
 * that sees the end also sees every sample. read() and discard() both move read_ and must not run
 * at the same time.
 */
#include "read_ahead_source.hpp"

#include <algorithm>
#include <chrono>

namespace tunevane::audio::detail {
namespace {

constexpr std::size_t kChunkFrames = 2048;
// How often a worker with a full ring looks again: a tenth of the smallest lead it keeps.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

ReadAheadSource::ReadAheadSource(std::unique_ptr<DecodedSource> inner, Duration ahead)
    : inner_(std::move(inner)),
      channels_(std::max<std::uint16_t>(inner_->channels(), 1)),
      rate_(std::max<std::uint32_t>(inner_->sample_rate(), 1)),
      total_(inner_->total_duration()) {
  const auto frames = static_cast<std::size_t>(std::chrono::duration<double>(ahead).count() * rate_);
  chunk_.assign(kChunkFrames * channels_, 0);
  // At least two chunks long, so that half the ring holds one chunk and the loop below can decode
  // something even for a tiny `ahead`.
  ring_.assign(std::max(frames, 2 * kChunkFrames) * channels_, 0);
  // The first part is decoded here, before anything plays.
  bool more = true;
  while (more && written_.load(std::memory_order_relaxed) + chunk_.size() <= ring_.size() / 2) more = fill_once();
  if (more) worker_ = std::thread([this] { run(); });
}

ReadAheadSource::~ReadAheadSource() {
  stopping_.store(true, std::memory_order_relaxed);
  // Waits for a decode in progress, since the worker uses the members about to be destroyed. There
  // is no worker if the source ended during construction.
  if (worker_.joinable()) worker_.join();
}

bool ReadAheadSource::fill_once() {
  const std::uint64_t w = written_.load(std::memory_order_relaxed);
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  if (ring_.size() - (w - r) < chunk_.size()) return true;  // no room yet
  const std::size_t got = inner_->read(chunk_.data(), chunk_.size());
  // In a ring of 96000 with w at 94208, a chunk of 4096 puts 1792 samples at the end and 2304 at
  // the start.
  const std::size_t start = static_cast<std::size_t>(w % ring_.size());
  const std::size_t first = std::min(got, ring_.size() - start);
  std::copy_n(chunk_.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(start));
  std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(first), got - first, ring_.begin());
  written_.store(w + got, std::memory_order_release);
  // A short read counts as the end, so the inner source must fill the whole chunk until it runs
  // out.
  if (got < chunk_.size()) {
    ended_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

void ReadAheadSource::run() {
  while (!stopping_.load(std::memory_order_relaxed)) {
    const std::uint64_t before = written_.load(std::memory_order_relaxed);
    if (!fill_once()) return;
    // An unchanged total means the ring had no room, as fill_once() answers true in that case too.
    if (written_.load(std::memory_order_relaxed) == before) std::this_thread::sleep_for(kPollInterval);
  }
}

std::uint64_t ReadAheadSource::discard(std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    // Loaded before written_, so that stopping at the end cannot miss samples published just
    // before it.
    const bool ended = ended_.load(std::memory_order_acquire);
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t n = std::min<std::uint64_t>(count - done, written_.load(std::memory_order_acquire) - r);
    read_.store(r + n, std::memory_order_release);
    done += n;
    if (done < count && ended) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  wait_filled();
  return done;
}

void ReadAheadSource::wait_filled() const {
  while (buffered() < ring_.size() / 2 && !inner_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::size_t ReadAheadSource::read(std::int16_t* out, std::size_t count) {
  const std::uint64_t r = read_.load(std::memory_order_relaxed);
  // `ended` is read before `written`, so a true end is never taken while samples remain.
  const bool ended = ended_.load(std::memory_order_acquire);
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, w - r));
  // At most two runs: up to the ring's end, then on from its start.
  const std::size_t start = static_cast<std::size_t>(r % ring_.size());
  const std::size_t first = std::min(n, ring_.size() - start);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(start), first, out);
  std::copy_n(ring_.begin(), n - first, out + first);
  read_.store(r + n, std::memory_order_release);
  if (n == count || ended) return n;
  std::fill(out + n, out + count, std::int16_t{0});
  // With 1000 samples buffered and 1024 asked for, 24 zeros are added and counted. read_ moves by
  // 1000 only, so late samples are delayed, not lost.
  underruns_->fetch_add(count - n, std::memory_order_relaxed);
  return count;
}

}  // namespace tunevane::audio::detail
