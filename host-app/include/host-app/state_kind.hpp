// The seventeen managed states by kind, in their registration order, and the trait that
// ties each state type to its kind (each state's header specializes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tunevane::app {

enum class StateKind : uint8_t {
  ReservedNames,
  ActiveGigState,
  DbState,
  LibraryWatcherState,
  AudioState,
  PreviewState,
  CompletionSettings,
  LocalServerState,
  LineShow,
  SongFilesState,
  PendingRequestsState,
  ShowGeneration,
  DjHostState,
  ResumeState,
  RecoveryNoteState,
  IdentifyState,
  QbQueueState,
};
inline constexpr size_t kStateKindCount = 17;

// The state's name as the code writes it ("DbState", "LineShow", ...).
std::string_view state_kind_name(StateKind kind);

//   template <> struct ManagedState<DbState> { static constexpr StateKind kind = StateKind::DbState; };
template <typename S>
struct ManagedState;

template <typename S>
concept KindedState = requires { ManagedState<S>::kind; };

}  // namespace tunevane::app
