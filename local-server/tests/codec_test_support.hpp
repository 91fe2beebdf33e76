// Helpers shared by the codec tests: one message of any family, decoding by family,
// and a check that a text reads as an expected message. Every decode is also checked
// against the reader that goes by way of a whole JSON tree, result for result and
// refusal for refusal, so each case of every codec test pins the quick and the streaming
// readers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json_reader.hpp"
#include "codec_stream.hpp"
#include "common/json_writer.hpp"
#include "host_message_schema.hpp"
#include "local-server/singer_protocol.hpp"
#include "server_to_host_message_schema.hpp"
#include "server_to_singer_message_schema.hpp"
#include "singer_message_schema.hpp"

namespace tunevane::protocol::codec_test {

using H = HostMessage;
using S2H = ServerToHostMessage;
using SM = SingerMessage;
using S2S = ServerToSingerMessage;
using AnyMessage = std::variant<H, S2H, SM, S2S>;

enum class Family { kHost, kServerToHost, kSinger, kServerToSinger };

inline const char* family_name(Family f) {
  switch (f) {
    case Family::kHost: return "HostMessage";
    case Family::kServerToHost: return "ServerToHostMessage";
    case Family::kSinger: return "SingerMessage";
    case Family::kServerToSinger: return "ServerToSingerMessage";
  }
  return "?";
}

inline Family family_of(const AnyMessage& m) { return static_cast<Family>(m.index()); }

inline std::string to_json(const AnyMessage& m) {
  return std::visit([](const auto& msg) { return msg.to_json(); }, m);
}

inline std::string_view tag_of(const AnyMessage& m) {
  return std::visit([](const auto& msg) { return msg.tag(); }, m);
}

using Decoded = std::variant<AnyMessage, std::string>;

template <typename Message, typename Read>
Decoded decode_with(std::string_view text, Read read) {
  auto result = read(text);
  if (!result.ok()) return result.error();
  return AnyMessage(Message(std::move(*result)));
}

// Calls `use` with the message class of `family` (as a std::type_identity).
template <typename Use>
auto for_family(Family family, Use&& use) {
  switch (family) {
    case Family::kHost: return use(std::type_identity<H>{});
    case Family::kServerToHost: return use(std::type_identity<S2H>{});
    case Family::kSinger: return use(std::type_identity<SM>{});
    case Family::kServerToSinger: break;
  }
  return use(std::type_identity<S2S>{});
}

// The decoded message, or the decode error as text, from the readers the program uses.
inline Decoded decode_streamed(Family family, std::string_view text) {
  return for_family(family, [&]<typename M>(std::type_identity<M>) { return decode_with<M>(text, &M::from_json); });
}

// The same by the streaming reader alone, which the program's reader hands every frame
// to that the quick reader does not read.
inline Decoded decode_stream_only(Family family, std::string_view text) {
  return for_family(family, [&]<typename M>(std::type_identity<M>) {
    return decode_with<M>(text, &detail::read_message_streamed<typename M::Variant>);
  });
}

// Whether the quick reader read `text` itself, rather than handing it on.
inline bool quick_reads(Family family, std::string_view text) {
  return for_family(family, [&]<typename M>(std::type_identity<M>) {
    return detail::read_message_direct<typename M::Variant>(text).has_value();
  });
}

// The same by way of a whole JSON tree.
inline Decoded decode_through_tree(Family family, std::string_view text) {
  return for_family(family, [&]<typename M>(std::type_identity<M>) {
    return decode_with<M>(text, &detail::read_message_through_tree<typename M::Variant>);
  });
}

inline std::string describe(const Decoded& d) {
  if (const auto* error = std::get_if<std::string>(&d)) return "refused: " + *error;
  return "read: " + std::visit([](const auto& msg) { return msg.to_json(); }, std::get<AnyMessage>(d));
}

struct Agreement {
  Decoded streamed;
  bool same;
};

inline bool same_reading(const Decoded& a, const Decoded& b) {
  return a.index() == b.index() &&
         (std::holds_alternative<std::string>(a) ? std::get<std::string>(a) == std::get<std::string>(b)
                                                 : std::get<AnyMessage>(a) == std::get<AnyMessage>(b));
}

// The program's reader (the quick one, or the streaming one after it) and the streaming
// one alone each give the tree reader's message or refusal for `text`.
inline Agreement compare_readers(Family family, std::string_view text) {
  Decoded ours = decode_streamed(family, text);
  Decoded alone = decode_stream_only(family, text);
  Decoded tree = decode_through_tree(family, text);
  bool same = same_reading(ours, tree) && same_reading(alone, tree);
  EXPECT_TRUE(same) << family_name(family) << " " << text << "\n read     " << describe(ours) << "\n streamed "
                    << describe(alone) << "\n tree     " << describe(tree);
  return {std::move(ours), same};
}

inline bool readers_agree(Family family, std::string_view text) { return compare_readers(family, text).same; }

// The decoded message, or the decode error as text; a reading that differs from the
// tree reader's fails the test.
inline Decoded decode(Family family, std::string_view text) { return compare_readers(family, text).streamed; }

// Expects `text` to decode to exactly `expected`.
inline void expect_reads(const AnyMessage& expected, std::string_view text) {
  auto got = decode(family_of(expected), text);
  if (auto* error = std::get_if<std::string>(&got)) {
    ADD_FAILURE() << family_name(family_of(expected)) << " refused " << text << ": " << *error;
    return;
  }
  const auto& message = std::get<AnyMessage>(got);
  EXPECT_TRUE(message == expected) << text << "\n read as " << to_json(message) << "\n expected " << to_json(expected);
}

// The array form of a written object: the tag, then the member values in order.
inline std::string array_form(const std::string& object_text) {
  auto object = read_json(object_text);
  EXPECT_TRUE(object.ok()) << object_text;
  JsonValue array = JsonValue::array();
  for (const auto& [key, value] : object->items()) array.push_back(value);
  return write_json(array);
}

}  // namespace tunevane::protocol::codec_test
