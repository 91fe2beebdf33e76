// The session file is read back at every start, after crashes and from files edited by
// hand. Whatever it holds is either refused or restored to a show whose own file reads
// back, and restoring that file changes nothing more: the restore settles in one pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host-app/persistence/session_codec.hpp"
#include "host-app/persistence/session_restore.hpp"

namespace {

using namespace tunevane::app::persistence;

std::string written(const RestoredSession& r) {
  return encode_session(SessionTextParts{r.show, r.song_files, r.pending_requests, r.deck_paths, r.resumable_turn, r.request_files});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = decode_session(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded.ok()) return 0;
  const std::string first = written(accept_session_state(std::move(decoded).value()));
  auto again = decode_session(first);
  if (!again.ok()) {
    std::fprintf(stderr, "the restored show's own file is refused: %s\n", again.error().c_str());
    std::abort();
  }
  const std::string second = written(accept_session_state(std::move(again).value()));
  if (second != first) {
    std::fprintf(stderr, "restoring twice changed the show:\n%s\n%s\n", first.c_str(), second.c_str());
    std::abort();
  }
  return 0;
}
