// The session file of a large show (150 singers with 20 queued songs each, 2,000 songs
// performed, the song-file index of every song): the copy the autosave takes while it
// holds the show's lock, encoding the copy, a whole tick that finds nothing changed, and
// reading the file back at start-up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/temp_dir.hpp"
#include "host-app/persistence/session_autosave.hpp"
#include "host-app/persistence/session_codec.hpp"

namespace {

using namespace tunevane;
using namespace tunevane::app;

// Starts from a fresh v4 id, then puts the kind in byte 0 and n, high byte first, in the last
// four. numbered(2, 258) begins with 02 and ends 00 00 01 02. Bytes 1 to 11 keep what uuid_v4
// gave, so ids from separate calls are told apart by more than kind and n.
Uuid numbered(uint8_t kind, uint32_t n) {
  Uuid u = uuid_v4();
  u.bytes[0] = kind;
  u.bytes[12] = static_cast<uint8_t>(n >> 24);
  u.bytes[13] = static_cast<uint8_t>(n >> 16);
  u.bytes[14] = static_cast<uint8_t>(n >> 8);
  u.bytes[15] = static_cast<uint8_t>(n);
  return u;
}

persistence::PersistedShowState large_session() {
  persistence::PersistedShowState s;
  rotation::Line& line = s.show.line;
  uint32_t song = 0;
  for (uint32_t singer = 0; singer < 150; ++singer) {
    rotation::LineEntry e;
    e.singer = rotation::SingerId(numbered(1, singer));
    e.name = "Singer number " + std::to_string(singer);
    e.last_performed_turn = singer;
    // The song number is not reset per singer: singer 1 starts at 20 and the last song is 2999, so
    // the index gets 3,000 entries of its own.
    for (int k = 0; k < 20; ++k, ++song) {
      rotation::LineSong ls{rotation::RequestId(numbered(2, song)), rotation::SongId(numbered(3, song)),
                            "Some Artist - A Fairly Long Song Title " + std::to_string(song)};
      // The key is taken from ls here because the push into the pocket below moves ls away.
      s.song_files[ls.song_id.to_string()] =
          SongFileInfo{"Some Artist/A Fairly Long Song Title " + std::to_string(song) + " [SC1234-05].zip",
                       "A Fairly Long Song Title " + std::to_string(song), "Some Artist"};
      e.pocket.push_back(std::move(ls));
    }
    // Must come before the seat call, which moves e into its slot.
    line.performed_turns[e.singer] = singer;
    line.slots.push_back(rotation::Slot::seat(std::move(e)));
  }
  const UtcTime start = utc_now();
  for (uint32_t p = 0; p < 2000; ++p) {
    rotation::PerformedSong done;
    done.song_id = rotation::SongId(numbered(4, p));
    done.singer_ids = {rotation::SingerId(numbered(1, p % 150))};
    // Every seventh performance is a duet, 286 of the 2,000. The modulo wraps the partner's
    // number: p = 749 pairs 149 with 0.
    if (p % 7 == 0) done.singer_ids.push_back(rotation::SingerId(numbered(1, (p + 1) % 150)));
    // Times rise with p from one shared start; the last, 1999 * 4321 ms, lies about 2.4 hours
    // after it and fits in 32 bits.
    done.performed_at = start + std::chrono::milliseconds(p * 4321);
    done.applause = p % 5;
    s.show.performed_log.entries.push_back(std::move(done));
  }
  for (int r = 0; r < 20; ++r)
    s.pending_requests.push_back({{"key", "k" + std::to_string(r)}, {"singer_name", "Guest " + std::to_string(r)},
                                  {"title", "Requested Song"}, {"artist", "Band"}, {"song_id", r}});
  return s;
}

// Takes the session by value so its parts can be moved into the shared states. The DJ host and
// audio states stay as constructed.
persistence::SessionSources sources_of(persistence::PersistedShowState s) {
  persistence::SessionSources src{std::make_shared<ShowGeneration>(), std::make_shared<LineShowState>(),
                                  std::make_shared<SongFilesState>(),  std::make_shared<PendingRequestsState>(),
                                  std::make_shared<DjHostState>(),     std::make_shared<AudioStatusCells>()};
  src.show->show = std::move(s.show);
  src.song_files->files = std::move(s.song_files);
  for (nlohmann::json& request : s.pending_requests) src.pending->requests.push_back(hold_request(std::move(request)));
  return src;
}

// What the autosave does while it holds the show's lock (and the song-file index's).
void BM_CopyUnderTheShowLock(benchmark::State& state) {
  // Built before the loop, so filling the show is not timed.
  auto sources = sources_of(large_session());
  for (auto _ : state) benchmark::DoNotOptimize(persistence::snapshot_session(sources));
}
BENCHMARK(BM_CopyUnderTheShowLock)->Unit(benchmark::kMillisecond);

void BM_EncodeLargeShow(benchmark::State& state) {
  const auto session = large_session();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = persistence::encode_session(session);
    // The session never changes, so the last text's size stands for each iteration in the byte
    // count below.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeLargeShow)->Unit(benchmark::kMillisecond);

// The tick that runs every 3 s while nothing changes: copy, encode, compare, no write.
void BM_UnchangedTick(benchmark::State& state) {
  // Declared before the writer, so it is destroyed after it and the folder outlasts the writer.
  TempDir dir;
  auto sources = sources_of(large_session());
  persistence::SessionFileWriter writer(dir / "session_state.json");
  (void)persistence::save_session(sources, writer);
  // The untimed save above went through this same writer, so even the first timed call has earlier
  // content to match.
  for (auto _ : state) benchmark::DoNotOptimize(persistence::save_session(sources, writer));
}
BENCHMARK(BM_UnchangedTick)->Unit(benchmark::kMillisecond);

void BM_DecodeLargeShow(benchmark::State& state) {
  // Encoded once outside the loop; only decoding is timed, and throughput counts the bytes of this
  // text.
  const std::string text = persistence::encode_session(large_session());
  for (auto _ : state) benchmark::DoNotOptimize(persistence::decode_session(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeLargeShow)->Unit(benchmark::kMillisecond);

}  // namespace
