/*
 * Converts host messages to and from JSON by handing the wrapped variant to the shared codec,
 * which works from the field tables in the schema header. Text and already parsed values have
 * separate entry points, so a caller holding a JsonValue need not turn it back into text.
 */
#include "local-server/server_to_host_message.hpp"

#include <string>
#include <string_view>
#include <tuple>

#include "codec_stream.hpp"
#include "server_to_host_message_schema.hpp"

namespace tunevane::protocol {

namespace {
using Variant = ServerToHostMessage::Variant;
}  // namespace

std::string ServerToHostMessage::to_json() const { return detail::write_message(value); }

Result<ServerToHostMessage> ServerToHostMessage::from_json(std::string_view text) {
  TRY_ASSIGN(Variant v, detail::read_message<Variant>(text));
  return ServerToHostMessage(std::move(v));
}

Result<ServerToHostMessage> ServerToHostMessage::from_value(const JsonValue& message) {
  TRY_ASSIGN(Variant v, detail::read_message_value<Variant>(message));
  return ServerToHostMessage(std::move(v));
}

Result<size_t> ServerToHostMessage::read_tag(const JsonValue& tag) { return detail::read_tag<Variant>(tag); }

// Counterpart of read_tag: the index is an alternative's position in Variant.
std::string_view ServerToHostMessage::tag_of(size_t index) { return detail::kTags<Variant>.at(index); }

}  // namespace tunevane::protocol
