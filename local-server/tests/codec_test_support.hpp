// Helpers shared by the codec tests: one message of any family, decoding by family,
// and a check that a text reads as an expected message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "local-server/singer_protocol.hpp"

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

// The decoded message, or the decode error as text.
inline std::variant<AnyMessage, std::string> decode(Family family, std::string_view text) {
  auto wrap = [](auto result) -> std::variant<AnyMessage, std::string> {
    if (!result.ok()) return result.error();
    return AnyMessage(std::move(result).value());
  };
  switch (family) {
    case Family::kHost: return wrap(H::from_json(text));
    case Family::kServerToHost: return wrap(S2H::from_json(text));
    case Family::kSinger: return wrap(SM::from_json(text));
    case Family::kServerToSinger: return wrap(S2S::from_json(text));
  }
  return std::string("no family");
}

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
