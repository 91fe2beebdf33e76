// The harness program pointed at stand-in lookup services by its options: a pass started
// through its JSON lines names a generated track on deck A, and its progress events come
// out as lines too.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_lookup_services.hpp"
#include "harness_client.hpp"

namespace tunevane::app::testing {
namespace {

namespace fs = std::filesystem;

TEST(IdentifyHarness, TheOptionsNameTheServicesAndTheirAuthorities) {
  TempDir dir("identify-harness");
  FakeLookupServices fakes;
  const auto services = fakes.services();
  fakes.lookup_answers({json_answer(200, acoustid_ok(json::array({acoustid_result("h", 0.88)})))});
  fakes.recording_answers("mbid-h", {json_answer(200, mb_recording("Harness Song", {{"Line", ""}}, "2004"))});
  const fs::path track = dir.path() / "harness.wav";
  // Needs sox on the path. The file is a four second tone, and the assertion ends the test here if
  // it could not be made.
  ASSERT_EQ(std::system(("sox -n -r 22050 -c 2 '" + track.string() + "' synth 4 sine 500 2>/dev/null").c_str()), 0);

  HarnessClient harness(dir.path() / "data", {"--acoustid", services.acoustid_base, "--musicbrainz",
                                              services.musicbrainz_base, "--identify-ca", services.ca_file.string()});
  harness.call("set_app_setting", {{"key", "acoustid_client_key"}, {"value", "hk"}});
  harness.call("dj_add_deck_track",
               {{"deck", 0}, {"track", {{"filepath", track.string()}, {"artist", ""}, {"title", "harness"}, {"format", "wav"}}}});
  EXPECT_EQ(harness.call("identify_tracks_start"), 1);
  // The pass runs on after the start has answered, so this waits up to two minutes for the first
  // progress event whose phase is no longer "running".
  const json last = harness.event("identify-progress", [](const json& p) { return p["phase"] != "running"; },
                                  std::chrono::seconds(120));
  // The whole payload is compared, so a field added to or dropped from the event fails here too.
  EXPECT_EQ(last, (json{{"phase", "done"}, {"done", 1}, {"total", 1}, {"identified", 1}, {"current", nullptr}, {"error", nullptr}}));
  // The payload of this event is the bare deck number, 0 for deck A.
  EXPECT_EQ(harness.event("deck-playlist-updated"), 0);
  const json list = harness.call("dj_get_deck_playlist", {{"deck", 0}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Harness Song");
  EXPECT_EQ(list[0]["artist"], "Line");
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
}  // namespace tunevane::app::testing
