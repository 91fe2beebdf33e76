/*
 * Turns server-to-phone messages into JSON text and back by passing the whole variant to the
 * shared codec templates, which find each alternative's tag and keys in its Schema table. Parsing
 * can start from raw text or from an already parsed JsonValue, and both ways end in the same
 * wrapper.
 */
#include "local-server/server_to_singer_message.hpp"

#include <string>
#include <string_view>
#include <tuple>

#include "codec_stream.hpp"
#include "server_to_singer_message_schema.hpp"

namespace tunevane::protocol {

namespace {
using Variant = ServerToSingerMessage::Variant;
}  // namespace

std::string ServerToSingerMessage::to_json() const { return detail::write_message(value); }

Result<ServerToSingerMessage> ServerToSingerMessage::from_json(std::string_view text) {
  TRY_ASSIGN(Variant v, detail::read_message<Variant>(text));
  return ServerToSingerMessage(std::move(v));
}

Result<ServerToSingerMessage> ServerToSingerMessage::from_value(const JsonValue& message) {
  TRY_ASSIGN(Variant v, detail::read_message_value<Variant>(message));
  return ServerToSingerMessage(std::move(v));
}

Result<size_t> ServerToSingerMessage::read_tag(const JsonValue& tag) { return detail::read_tag<Variant>(tag); }

// The index counts positions in the tag table of Variant, the same variant read_tag works over.
std::string_view ServerToSingerMessage::tag_of(size_t index) { return detail::kTags<Variant>.at(index); }

}  // namespace tunevane::protocol
