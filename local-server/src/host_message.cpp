/*
 * Binds HostMessage to the schema-driven codec: text or an already parsed JsonValue is read into
 * the variant and then wrapped, and writing hands the wrapped value back. The schema header is
 * included here because the codec templates are instantiated for Variant in these functions.
 */
#include "local-server/host_message.hpp"

#include <string>
#include <string_view>
#include <tuple>

#include "codec_stream.hpp"
#include "host_message_schema.hpp"

namespace tunevane::protocol {

namespace {
using Variant = HostMessage::Variant;
}  // namespace

std::string HostMessage::to_json() const { return detail::write_message(value); }

Result<HostMessage> HostMessage::from_json(std::string_view text) {
  TRY_ASSIGN(Variant v, detail::read_message<Variant>(text));
  return HostMessage(std::move(v));
}

Result<HostMessage> HostMessage::from_value(const JsonValue& message) {
  TRY_ASSIGN(Variant v, detail::read_message_value<Variant>(message));
  return HostMessage(std::move(v));
}

Result<size_t> HostMessage::read_tag(const JsonValue& tag) { return detail::read_tag<Variant>(tag); }

std::string_view HostMessage::tag_of(size_t index) { return detail::kTags<Variant>.at(index); }

}  // namespace tunevane::protocol
