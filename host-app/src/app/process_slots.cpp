/*
 * Holds one process-wide shared handle for the song files and one for the DJ state, for code that
 * is not passed them. Setters and getters go through a mutex-guarded slot, which keeps the first
 * handle it is given.
 */
#include "host-app/process_slots.hpp"

#include <mutex>

#include "host-app/states/dj_host_state.hpp"
#include "host-app/states/song_files_state.hpp"

namespace tunevane::app {
namespace {

template <typename T>
class SetOnceSlot {
 public:
  bool set(std::shared_ptr<T> handle) {
    std::lock_guard lock(mutex_);
    // A second set returns false and leaves the first handle in place; a null handle does not fill
    // the slot.
    if (value_) return false;
    value_ = std::move(handle);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

SetOnceSlot<SongFilesState>& song_files_slot() {
  // Built on the first call, which C++ makes safe between threads.
  static SetOnceSlot<SongFilesState> slot;
  return slot;
}

SetOnceSlot<DjHostState>& dj_state_slot() {
  static SetOnceSlot<DjHostState> slot;
  return slot;
}

}  // namespace

bool set_song_files_handle(std::shared_ptr<SongFilesState> handle) { return song_files_slot().set(std::move(handle)); }
bool set_dj_state_handle(std::shared_ptr<DjHostState> handle) { return dj_state_slot().set(std::move(handle)); }
std::shared_ptr<SongFilesState> song_files_handle() { return song_files_slot().get(); }
std::shared_ptr<DjHostState> dj_state_handle() { return dj_state_slot().get(); }

}  // namespace tunevane::app
