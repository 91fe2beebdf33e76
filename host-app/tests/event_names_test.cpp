/*
 * Holds the event names to one spelling and checks how payloads become JSON text. The first two
 * tests work on names alone: the fixed list, then the names built from a link kind and a status.
 * The last sends three payloads through a recording sink and reads back what it kept.
 */
#include "host-app/event_names.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "host-app/event_sink.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

TEST(EventNames, FixedNamesAreDistinctKebabCase) {
  std::set<std::string_view> seen;
  for (std::string_view name : kFixedEventNames) {
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 28u) << name;
    EXPECT_NE(name.front(), '-');
    EXPECT_NE(name.back(), '-');
    // The cast is needed because islower is undefined for a negative char, which a non-ASCII byte
    // can be.
    for (char c : name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '-') << name;
  }
}

TEST(EventNames, HostLinkNamesDifferByLink) {
  EXPECT_EQ(host_link_event_name(HostLinkKind::Lan, HostLinkStatus::Connected), "local-host-connected");
  EXPECT_EQ(host_link_event_name(HostLinkKind::Cloud, HostLinkStatus::Connected), "host-connected");
  EXPECT_EQ(host_link_event_name(HostLinkKind::Cloud, HostLinkStatus::ConnectionFatal), "host-connection-fatal");
  EXPECT_EQ(host_link_event_name(HostLinkKind::Lan, HostLinkStatus::ConnectionFailed),
            "local-host-connection-failed");
  EXPECT_TRUE(is_event_name("local-host-disconnected"));
  EXPECT_TRUE(is_event_name("song-completed"));
  EXPECT_FALSE(is_event_name("host-connecting"));
  EXPECT_FALSE(is_event_name("Song-completed"));
}

TEST(EventSink, EmitWritesThePayloadAndNeverThrows) {
  testing::RecordingEventSink sink;
  sink.emit(kSessionResetEvent, nullptr);
  sink.emit(kLibraryRootMissingEvent, "/music");
  // The byte 0xff can't occur in UTF-8, so the JSON library throws on writing this string, and
  // emit has to turn that into a payload.
  sink.emit(kPreviewErrorEvent, std::string("bad \xff name"));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "session-reset");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_EQ(events[1].payload_json, "\"/music\"");
  // The payload that cannot be written still arrives as one JSON string naming the fault.
  auto payload = nlohmann::json::parse(events[2].payload_json);
  ASSERT_TRUE(payload.is_string());
  // With 0 as the start position rfind matches only at the front, which makes this a prefix test.
  EXPECT_EQ(payload.get<std::string>().rfind("JSON error: ", 0), 0u);
}

}  // namespace
}  // namespace tunevane::app
