// Real-time scheduling for the calling thread, the way an audio thread asks for it:
// SCHED_FIFO where the process may (CAP_SYS_NICE, or within RLIMIT_RTPRIO), else through
// the desktop's RealtimeKit over the bus (its portal on the session bus, then the daemon
// on the system bus), else the highest priority (lowest nice) the process may take.
// Blocking, a bus round trip at most: a thread asks once as it starts, before its first
// deadline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tunevane {

struct ThreadScheduling {
  enum class Kind : std::uint8_t {
    normal,       // what the thread had; nothing better was allowed
    fifo,         // SCHED_FIFO, set by the process itself
    realtimekit,  // real-time, granted by RealtimeKit
    nice,         // a raised priority among the normal threads
  };
  Kind kind = Kind::normal;
  int priority = 0;  // the real-time priority (fifo, realtimekit)
  int nice = 0;      // the nice value (nice, normal)

  // "SCHED_FIFO priority 20", "real-time priority 15 through RealtimeKit", "nice -11",
  // "normal (nice 0)".
  std::string text() const;
  // "fifo", "realtimekit", "nice" or "normal".
  std::string_view kind_name() const;
};

// Asks for real-time scheduling at `priority` (1 … 99, lowered to what is allowed).
ThreadScheduling request_realtime_scheduling(int priority);

// Asks as `request_realtime_scheduling` does and writes one line saying what `thread`
// got.
ThreadScheduling request_realtime_scheduling(int priority, std::string_view thread);

// The priorities the program's threads ask for: the audio callbacks above the workers
// that make their audio ahead.
inline constexpr int kAudioCallbackPriority = 20;
inline constexpr int kAudioWorkerPriority = 19;

}  // namespace tunevane
