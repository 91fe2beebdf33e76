// A restored show is settled in one pass: the file it writes restores to the same show.
// The cases are the full stored show with one field edited as a hand or an older build
// might leave it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "host-app/persistence/session_codec.hpp"
#include "host-app/persistence/session_restore.hpp"
#include "session_test_support.hpp"
#include "test_paths.h"

namespace tunevane::app::persistence {
namespace {

using nlohmann::ordered_json;

constexpr const char* kFay = "01000000-0000-4000-8000-000000000006";  // idle in the fixture

ordered_json fixture() {
  return ordered_json::parse(testing::read_file(std::string(TUNEVANE_TEST_DATA_DIR) + "/full_session_state.json"));
}

// What the start-up makes of the text, written back as the autosave would write it.
std::string restored_text(const std::string& text) {
  Result<PersistedShowState> decoded = decode_session(text);
  EXPECT_TRUE(decoded.ok()) << decoded.error();
  if (!decoded.ok()) return {};
  RestoredSession r = accept_session_state(std::move(decoded).value());
  return encode_session(SessionTextParts{r.show, r.song_files, r.pending_requests, r.deck_paths, r.resumable_turn,
                                         r.request_files, r.break_music, r.active_gig});
}

ordered_json a_song(int n) {
  return {{"request_id", "02000000-0000-4000-8000-00000000009" + std::to_string(n)},
          {"song_id", "03000000-0000-4000-8000-00000000009" + std::to_string(n)},
          {"label", "Kept " + std::to_string(n)}};
}

struct Edit {
  const char* what;
  std::function<void(ordered_json& line)> apply;
  bool fay_back;  // whether Fay must end up in the line
};

const Edit kEdits[] = {
    {"nothing edited", [](ordered_json&) {}, false},
    {"the idle singer holds a song", [](ordered_json& l) { l["idle_singers"][0]["Seat"]["pocket"].push_back(a_song(1)); },
     true},
    {"the idle singer holds a song and sang later than the book says",
     [](ordered_json& l) {
       auto& fay = l["idle_singers"][0]["Seat"];
       fay["pocket"].push_back(a_song(2));
       fay["last_performed_turn"] = 9;
     },
     true},
    {"the interrupted turn was the idle singer's",
     [](ordered_json& l) { l["in_progress"]["performers"] = ordered_json::array({kFay}); }, true},
};

TEST(SessionSettle, RestoringWhatARestoreWroteChangesNothing) {
  for (const Edit& edit : kEdits) {
    ordered_json file = fixture();
    edit.apply(file["show"]["line"]);
    const std::string once = restored_text(file.dump());
    EXPECT_EQ(restored_text(once), once) << edit.what;
  }
}

TEST(SessionSettle, AnIdleSingerWhoHoldsASongIsBackInTheLineWithIt) {
  for (const Edit& edit : kEdits) {
    if (!edit.fay_back) continue;
    ordered_json file = fixture();
    edit.apply(file["show"]["line"]);
    const ordered_json line = ordered_json::parse(restored_text(file.dump()))["show"]["line"];
    const std::string idle = line["idle_singers"].dump();
    EXPECT_EQ(idle.find(kFay), std::string::npos) << edit.what << ": " << idle;
    const std::string waiting = line["slots"].dump() + line["pause_queue"].dump();
    EXPECT_NE(waiting.find(kFay), std::string::npos) << edit.what;
    if (&edit == &kEdits[2]) {
      EXPECT_EQ(line["performed_turns"].value(kFay, 0), 9) << "her latest turn is counted";
    }
  }
}

// The show's blocked songs are the selected gig's: they come back with the gig, stay
// with no gig selected (the default list's), and go with a file of an older build, which
// kept the songs but not the gig the window would show.
TEST(SessionSettle, BlockedSongsComeBackOnlyWithTheGigTheyBelongTo) {
  struct Case {
    const char* what;
    std::function<void(ordered_json& file)> edit;
    std::optional<std::string> gig_label;
    bool blocked_kept;
  };
  const Case cases[] = {
      {"a gig selected", [](ordered_json&) {}, "Rusty Nail, Friday", true},
      {"no gig selected", [](ordered_json& f) { f["active_gig"] = nullptr; }, std::nullopt, true},
      {"a file of an older build", [](ordered_json& f) { f.erase("active_gig"); }, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ordered_json file = fixture();
    ASSERT_FALSE(file["show"]["blocked_songs"].empty());
    c.edit(file);
    Result<PersistedShowState> decoded = decode_session(file.dump());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const RestoredSession r = accept_session_state(std::move(decoded).value());
    EXPECT_EQ(r.active_gig.has_value(), c.gig_label.has_value()) << c.what;
    if (r.active_gig && c.gig_label) {
      EXPECT_EQ(r.active_gig->gig_label, *c.gig_label) << c.what;
    }
    EXPECT_EQ(!r.show.blocked_songs.empty(), c.blocked_kept) << c.what;
  }
}

}  // namespace
}  // namespace tunevane::app::persistence
