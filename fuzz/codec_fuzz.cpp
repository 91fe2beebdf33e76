// libFuzzer target for the singer-protocol readers. Every text must either be refused
// or read as a message whose own text reads back as the same message; the program's
// reader (the quick one, or the streaming one after it) and the streaming reader alone
// must each give what the reader by way of a whole JSON tree gives, refusal text
// included. Any crash, sanitizer report, broken round trip or disagreement is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec_stream.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "host_message_schema.hpp"
#include "local-server/singer_protocol.hpp"
#include "server_to_host_message_schema.hpp"
#include "server_to_singer_message_schema.hpp"
#include "singer_message_schema.hpp"

namespace {

template <typename Family>
void check(std::string_view text) {
  auto message = Family::from_json(text);
  auto tree = tunevane::protocol::detail::read_message_through_tree<typename Family::Variant>(text);
  auto streamed = tunevane::protocol::detail::read_message_streamed<typename Family::Variant>(text);
  if (message.ok() != tree.ok() || streamed.ok() != tree.ok()) std::abort();
  if (!message.ok()) {
    if (message.error() != tree.error() || streamed.error() != tree.error()) std::abort();
    return;
  }
  if (!(message->value == *tree) || !(*streamed == *tree)) std::abort();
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
