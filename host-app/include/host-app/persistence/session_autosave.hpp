// Keeps `session_state.json` in step with the live show: a background thread builds the
// file's text every 3 s and writes it, through a temporary file, a flush and a rename,
// only when the text differs from its last write; the program's close makes one last
// save on the main thread. A save copies the show's states under their locks (in the
// show's lock order) and encodes and writes the copy with them released; it holds the
// persistence lock of `ShowGeneration` throughout, so a show reset cannot interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "host-app/app.hpp"
#include "host-app/persistence/session_codec.hpp"
#include "host-app/states/audio_state.hpp"
#include "host-app/states/dj_host_state.hpp"
#include "host-app/states/line_show_state.hpp"
#include "host-app/states/pending_requests_state.hpp"
#include "host-app/states/show_generation.hpp"
#include "host-app/states/song_files_state.hpp"

namespace tunevane::app::persistence {

inline constexpr std::chrono::milliseconds kAutosavePeriod{3000};

// The shared states a save reads: the same objects the rest of the program uses.
struct SessionSources {
  std::shared_ptr<ShowGeneration> generation;
  std::shared_ptr<LineShowState> show;
  std::shared_ptr<SongFilesState> song_files;
  std::shared_ptr<PendingRequestsState> pending;
  std::shared_ptr<DjHostState> dj;                // null: both decks empty
  std::shared_ptr<AudioStatusCells> player;       // null: no turn can be resumed
  std::shared_ptr<ActiveGigState> gig = {};       // null: no gig is saved
};

// The sources as the application registered them; a state not registered is null.
SessionSources session_sources(App& app);

// The turn in progress as it can be resumed after a restart: none when no turn is in
// progress or the player is stopped. Title and artist come from the song-file index
// (else the song's label and no artist); performers found nowhere in the line add no
// name. Caller holds the show's and the index's locks; the player's cells lock
// themselves.
std::optional<ResumableTurn> work_out_resumable_turn(const rotation::LineShow& show,
                                                     const std::map<std::string, SongFileInfo>& song_files,
                                                     const AudioStatusCells* player);

// Everything the file holds, copied under the states' locks.
PersistedShowState snapshot_session(const SessionSources& sources);

// The one writer of one session file, shared by the autosave thread and the save at
// close (one object per path in the process). Any thread; writes are serialised.
class SessionFileWriter {
 public:
  using LogFunction = std::function<void(std::string_view)>;

  // A new writer that becomes the one of this path (the start-up of a run makes it).
  static std::shared_ptr<SessionFileWriter> open(const std::filesystem::path& session_path);
  // The writer of this path while anyone holds it, else a new one.
  static std::shared_ptr<SessionFileWriter> for_path(const std::filesystem::path& session_path);

  explicit SessionFileWriter(std::filesystem::path session_path);

  enum class Outcome { Written, Unchanged, Failed, Held };

  // Writes `text` unless it equals the last text this writer wrote for the same show
  // generation (a show reset removes the file, so the first save after one always
  // writes). Failures are logged as "Session autosave failed: ..." and leave the old
  // file as it was.
  Outcome write_if_changed(std::string text, uint64_t generation);
  // Writes `text` whatever was written before.
  Outcome write(std::string text, uint64_t generation);

  // The file at the path is one the restore could not use nor set aside: no write may
  // replace it. Each later write first tries again to set it aside (under a new name,
  // as the restore would) and is held back while that fails.
  void hold_for_unusable_file(std::function<UtcTime()> now = {});

  // A restore is putting another show file in its place: no later write of this run,
  // the save at close included, may replace it. Released only by a restore that then
  // changed no live file.
  void hold_for_restore();
  void release_restore_hold();
  bool held_for_restore() const;

  const std::filesystem::path& path() const { return path_; }
  size_t last_size() const;
  void set_log(LogFunction log);

 private:
  Outcome write_locked(std::string text, uint64_t generation);
  void report(std::string_view line) const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::string last_written_;  // empty before the first write, so that one always writes
  uint64_t last_generation_ = 0;
  bool held_ = false;
  bool restore_hold_ = false;
  std::function<UtcTime()> now_;
  LogFunction log_;
};

// Writes `text` to `target` through "<target>.tmp" beside it (0600), flushed to the disk
// and renamed over the target, then flushes the folder. On failure the target is as it
// was; the error is the operating system's text ("Permission denied (os error 13)") or
// "failed to write whole buffer".
Status write_session_file(const std::filesystem::path& target, std::string_view text);

// One save: snapshot, encode, and write through `writer` when changed (or always).
// Dropped, writing nothing, when the show generation moved meanwhile.
enum class SaveOutcome { Written, Unchanged, Superseded, Failed, Held };
SaveOutcome save_session(const SessionSources& sources, SessionFileWriter& writer, bool only_when_changed = true);

struct AutosaveOptions {
  std::chrono::milliseconds period = kAutosavePeriod;
  // Waits one period before each tick and returns true, or returns false to end the
  // loop. Empty: sleeps the whole period (resuming after signals) and never ends.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// The thread body: a tick after every period, for as long as the application lives (it
// holds the application weakly) and `sleep` says go on.
void autosave_loop(std::weak_ptr<App> app, SessionSources sources, std::shared_ptr<SessionFileWriter> writer,
                   AutosaveOptions options);

// Starts the loop on a detached thread of its own. Fails when no thread can be started.
Status start_session_autosave(const AppHandle& app, SessionSources sources, std::shared_ptr<SessionFileWriter> writer,
                              AutosaveOptions options = {});

// Main thread, at close: one synchronous save of the registered show to the
// application's session file, whether or not it changed since the last tick.
SaveOutcome save_session_now(App& app);

}  // namespace tunevane::app::persistence
