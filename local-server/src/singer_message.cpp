/*
 * Turns messages from phones into JSON text and back through the same codec templates as the
 * server's messages, here instantiated for the SingerMessage variant. It checks only the form of a
 * message; whether the sender may do what it asks is decided later, in handle_singer_message.
 */
#include "local-server/singer_message.hpp"

#include <string>
#include <string_view>
#include <tuple>

#include "codec_stream.hpp"
#include "singer_message_schema.hpp"

namespace tunevane::protocol {

namespace {
using Variant = SingerMessage::Variant;
}  // namespace

std::string SingerMessage::to_json() const { return detail::write_message(value); }

Result<SingerMessage> SingerMessage::from_json(std::string_view text) {
  TRY_ASSIGN(Variant v, detail::read_message<Variant>(text));
  return SingerMessage(std::move(v));
}

Result<SingerMessage> SingerMessage::from_value(const JsonValue& message) {
  TRY_ASSIGN(Variant v, detail::read_message_value<Variant>(message));
  return SingerMessage(std::move(v));
}

Result<size_t> SingerMessage::read_tag(const JsonValue& tag) { return detail::read_tag<Variant>(tag); }

// Expects a position within Variant's tag table, so reordering the alternatives changes what a
// kept index means.
std::string_view SingerMessage::tag_of(size_t index) { return detail::kTags<Variant>.at(index); }

}  // namespace tunevane::protocol
