// libFuzzer target for the singer-protocol readers. Every text must either be refused
// or read as a message whose own text reads back as the same message; any crash,
// sanitizer report or broken round trip is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "local-server/singer_protocol.hpp"

namespace {

template <typename Family>
void check(std::string_view text) {
  auto message = Family::from_json(text);
  if (!message.ok()) return;
  auto again = Family::from_json(message->to_json());
  if (!again.ok() || !(*again == *message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tunevane::protocol;
  check<HostMessage>(text);
  check<ServerToHostMessage>(text);
  check<SingerMessage>(text);
  check<ServerToSingerMessage>(text);
  // Whatever the strict reader accepts, the writer writes in a form it accepts again.
  if (auto value = tunevane::read_json(text); value.ok()) {
    auto again = tunevane::read_json(tunevane::write_json(*value));
    if (!again.ok()) std::abort();
  }
  return 0;
}
