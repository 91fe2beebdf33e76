// The pre-show checklist from gathered facts: the fixed order of its lines, the lines
// that appear only when they have something to say, and each line's case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host-app/show/preshow_check.hpp"

namespace tunevane::app {
namespace {

// Everything ready: a reachable library with songs, connected outputs, a relay, a gig.
PreShowFacts ready() {
  // The base that the tests change one fact at a time. Counts of missing, broken and blocked
  // files, the DJ devices and the duplicate policy are left at their defaults, which must also
  // give passing or absent lines.
  PreShowFacts f;
  f.library_folder = "/music/karaoke";
  f.library_reachable = true;
  f.song_count = 1200;
  f.karaoke_outputs = {"default", "hw:CARD=USB"};
  f.dj_outputs = {"default", "hw:CARD=PCH"};
  f.lan_server_running = true;
  f.cloud_relay_connected = true;
  // The blanks around the name are deliberate: the passing line must show it trimmed, as "Kay".
  f.kj_name = " Kay ";
  f.has_tip_link = true;
  // Filled by position, so the values must follow the order of the fields in the struct.
  f.frontend = {"hw:CARD=USB", "Friday at Joe's", true, true, true, std::nullopt, std::nullopt};
  return f;
}

// Reduces a checklist to its ids in order, so one comparison catches a line that is missing, added
// or moved.
std::vector<std::string> ids(const std::vector<PreShowCheckItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// Returns a pointer into the given vector, or null when the line is absent. The vector must
// outlive the pointer, so tests that read the item keep the list in a variable; a temporary list
// serves just for the comparison with null.
const PreShowCheckItem* find(const std::vector<PreShowCheckItem>& items, const std::string& id) {
  for (const auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

// The lines for broken files, missing graphics, DJ devices and blocked songs are absent here,
// because they have nothing to report.
TEST(PreShowCheck, ReadyForTheShowEveryLinePassesInOrder) {
  const auto items = build_preshow_items(ready());
  EXPECT_EQ(ids(items), (std::vector<std::string>{"library", "library-files", "audio", "connectivity", "gig",
                                                  "dj-profile", "requests", "duplicate-policy", "tips",
                                                  "lyrics-screen", "rotation-screen", "update"}));
  for (const auto& item : items) {
    EXPECT_EQ(item.status, "pass") << item.id;
    // A passing line offers nothing to fix, so it has no action.
    EXPECT_EQ(item.action, std::nullopt) << item.id;
  }
  EXPECT_EQ(items[0].detail, "1200 songs indexed from /music/karaoke.");
  EXPECT_EQ(find(items, "dj-profile")->detail, "Tonight's KJ: Kay.");
  EXPECT_EQ(find(items, "duplicate-policy")->detail, "Duplicate songs: once per night (session ban).");
}

// Some rows pin which fact wins. For connectivity, the relay alone passes, the LAN server alone
// warns, and having neither fails. For the gig, an empty name still counts as selected and only an
// unset one warns. For updates, a failed check is reported ahead of a waiting version, while an
// error text of blanks counts as no error and lets the version through.
TEST(PreShowCheck, EachLineSaysWhatIsWrongAndWhereToFixIt) {
  // One changed fact and the line it should affect. The other lines of the list are not compared.
  struct Case {
    const char* name;
    // Applied to a fresh copy of the ready facts, so rows do not influence one another and can be
    // reordered.
    std::function<void(PreShowFacts&)> change;
    std::string id;
    std::string status;
    // Compared as a whole, blanks included, so a change of wording in the checklist needs the same
    // change here.
    std::string detail;
    // Where the interface should lead the user. In this table the rows that warn or fail name one,
    // and the passing rows have none.
    std::optional<std::string> action;
  };
  // The audio rows show how the saved output is matched. Its outer blanks are ignored, so "
  // hw:CARD=USB " is found among the outputs, yet the passing text prints it as saved, blanks
  // included. A blank setting means the system default. Case does matter: " HW:CARD=USB" is not
  // found, and the failing text shows it trimmed. The waiting version " 2.1" is likewise printed
  // with its blank.
  const Case cases[] = {
      {"no library folder", [](PreShowFacts& f) { f.library_folder.reset(), f.library_reachable = false; }, "library",
       "fail", "No karaoke library folder is set \u2014 browse and scan your library before the show.", "scan-library"},
      {"folder gone or a file", [](PreShowFacts& f) { f.library_reachable = false; }, "library", "fail",
       "The library folder /music/karaoke is not reachable \u2014 the drive may be unplugged or its letter changed. "
       "Plug it in, or relink the library to its new location.",
       "relink-library"},
      {"empty catalog", [](PreShowFacts& f) { f.song_count = 0; }, "library", "fail",
       "/music/karaoke is reachable but the catalog is empty \u2014 run a scan.", "scan-library"},
      {"missing files", [](PreShowFacts& f) { f.missing_files = 3; }, "library-files", "warn",
       "3 catalog entries point at files that are gone \u2014 they'll fail if someone requests them. Review them in "
       "Library \u2192 Missing Files.",
       "library-missing"},
      {"one broken file", [](PreShowFacts& f) { f.broken_files = 1, f.first_broken = {{"A - B.zip", "zip unreadable: x"}}; },
       "library-broken", "warn",
       "1 song file will not play (\u201cA - B.zip\u201d: zip unreadable: x) \u2014 phones are not offered it. Replace "
       "it, or move it to the quarantine in Library care.",
       "library-audit"},
      {"MP3s without graphics", [](PreShowFacts& f) { f.without_graphics = 2; }, "library-no-graphics", "warn",
       "2 songs are MP3s without their CD+G graphics \u2014 they play with no lyrics on the screen.", "library-audit"},
      {"saved output with blanks", [](PreShowFacts& f) { f.frontend.saved_karaoke_device = " hw:CARD=USB "; }, "audio",
       "pass", "Playing through  hw:CARD=USB .", std::nullopt},
      {"no saved output", [](PreShowFacts& f) { f.frontend.saved_karaoke_device = "  "; }, "audio", "pass",
       "Playing through system default.", std::nullopt},
      {"output differs in case", [](PreShowFacts& f) { f.frontend.saved_karaoke_device = " HW:CARD=USB"; }, "audio",
       "fail",
       "Your saved output \"HW:CARD=USB\" isn't connected \u2014 playback will fall back to the system default until "
       "you plug it in or pick another device.",
       "audio-device"},
      {"LAN only", [](PreShowFacts& f) { f.cloud_relay_connected = false; }, "connectivity", "warn",
       "Cloud relay is down but the LAN server is running \u2014 phones on the venue Wi-Fi still work via the LAN QR.",
       "network"},
      {"no way in", [](PreShowFacts& f) { f.cloud_relay_connected = f.lan_server_running = false; }, "connectivity",
       "fail", "Neither the cloud relay nor the LAN server is up \u2014 singer phones have no way in.", "network"},
      {"relay only", [](PreShowFacts& f) { f.lan_server_running = false; }, "connectivity", "pass",
       "Cloud relay connected.", std::nullopt},
      {"gig named empty", [](PreShowFacts& f) { f.frontend.selected_gig = ""; }, "gig", "pass", "Hosting: .",
       std::nullopt},
      {"no gig", [](PreShowFacts& f) { f.frontend.selected_gig.reset(); }, "gig", "warn",
       "No gig selected \u2014 GPS discovery and the venue show code won't point singers here.", "gig"},
      {"blank host name", [](PreShowFacts& f) { f.kj_name = " \t"; }, "dj-profile", "warn",
       "No DJ profile active \u2014 singer phones won't show \"Your KJ tonight\" or your tip line.", "dj-profile"},
      {"requests off", [](PreShowFacts& f) { f.frontend.accepting_requests = false; }, "requests", "warn",
       "Requests are shut off \u2014 flip them on when doors open.", "requests"},
      {"cooldown", [](PreShowFacts& f) { f.duplicate_policy = rotation::DuplicatePolicy::cooldown(120); },
       "duplicate-policy", "pass", "Duplicate songs: cooldown, 120 min.", std::nullopt},
      {"repeats", [](PreShowFacts& f) { f.duplicate_policy = rotation::DuplicatePolicy::off(); }, "duplicate-policy",
       "pass", "Duplicate songs: off \u2014 repeats allowed.", std::nullopt},
      {"no tips", [](PreShowFacts& f) { f.has_tip_link = false; }, "tips", "warn",
       "No tip links configured \u2014 singer phones won't show a tip button.", "tips"},
      {"lyrics closed", [](PreShowFacts& f) { f.frontend.lyrics_window_open = false; }, "lyrics-screen", "warn",
       "Lyrics window is closed \u2014 open it from the header if the venue has a singer screen.", "screens"},
      {"rotation closed", [](PreShowFacts& f) { f.frontend.rotation_window_open = false; }, "rotation-screen", "pass",
       "Rotation display is closed (open it from the header if the venue has a bar TV).", std::nullopt},
      {"check failed and update waiting",
       [](PreShowFacts& f) { f.frontend.update_check_error = "offline", f.frontend.update_available = "2.1"; },
       "update", "warn",
       "Tunevane couldn't check for updates (offline) \u2014 retry while you still have time before the show.",
       "update"},
      {"blank check error",
       [](PreShowFacts& f) { f.frontend.update_check_error = "  ", f.frontend.update_available = " 2.1"; }, "update",
       "warn", "Tunevane  2.1 is waiting \u2014 install it before the show or after, not during.", "update"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    PreShowFacts f = ready();
    c.change(f);
    const auto items = build_preshow_items(f);
    const PreShowCheckItem* item = find(items, c.id);
    // Must be an ASSERT: it leaves the test when the line is absent, before the pointer is used.
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->status, c.status);
    EXPECT_EQ(item->detail, c.detail);
    EXPECT_EQ(item->action, c.action);
  }
}

// With no folder set, the failure belongs to the library line alone. No missing files were
// counted, so the next line still passes instead of reporting the same problem twice.
TEST(PreShowCheck, NoLibraryLeavesTheMissingFilesLinePassing) {
  PreShowFacts f = ready();
  f.library_folder.reset();
  f.library_reachable = false;
  const auto items = build_preshow_items(f);
  // Index 1 is library-files, which directly follows the library line in the fixed order.
  EXPECT_EQ(items[1].status, "pass");
  EXPECT_EQ(items[1].detail, "Every catalog entry's file is present.");
}

// The DJ device lines and the blocked-songs line appear only with something to say.
TEST(PreShowCheck, OptionalLinesTakeTheirPlaces) {
  PreShowFacts f = ready();
  // This device is among the DJ outputs and not among the karaoke ones, so the absent line also
  // shows which list is searched.
  f.dj_output_device = " hw:CARD=PCH ";
  f.dj_cue_device = "  ";
  EXPECT_EQ(find(build_preshow_items(f), "dj-audio"), nullptr) << "connected, once trimmed";
  EXPECT_EQ(find(build_preshow_items(f), "dj-cue"), nullptr) << "blank is unset";
  // Both devices are now unknown. The cue device keeps its blanks to show that the message quotes
  // the trimmed name.
  f.dj_output_device = "hw:CARD=Gone";
  f.dj_cue_device = " Phones ";
  f.blocked_songs = 2;
  const auto items = build_preshow_items(f);
  // The DJ lines go straight after the audio line, at 3 and 4, and the blocked songs after the
  // tips, at 11. The index checks below rely on these places.
  EXPECT_EQ(ids(items), (std::vector<std::string>{"library", "library-files", "audio", "dj-audio", "dj-cue",
                                                  "connectivity", "gig", "dj-profile", "requests", "duplicate-policy",
                                                  "tips", "blocklist", "lyrics-screen", "rotation-screen", "update"}));
  EXPECT_EQ(items[3].detail, "The break-music output \"hw:CARD=Gone\" isn't connected \u2014 break music will use the system default.");
  EXPECT_EQ(items[4].detail, "The headphone cue device \"Phones\" isn't connected \u2014 pre-cueing is unavailable.");
  EXPECT_EQ(items[4].action, "dj-device");
  EXPECT_EQ(items[11].detail, "2 songs blocked for this gig.");
}

TEST(PreShowCheck, TipHandlesMakeALinkOnlyWithSomethingAfterTheirMarker) {
  struct Case {
    rotation::TipConfig tips;
    bool link;
  };
  // The entries spell out Case because a loop over a braced list needs one common type to deduce.
  for (const Case& c : {Case{{}, false}, Case{{" @@ ", "", "", "", ""}, false}, Case{{"", "", " $ ", "", ""}, false},
                        Case{{"", "", "", "ftp://x", "Tip"}, false}, Case{{"@kay", "", "", "", ""}, true},
                        Case{{"", "@pp", "", "", ""}, true}, Case{{"", "", "$kay", "", ""}, true},
                        Case{{"", "", "", " https://tips.example ", ""}, true},
                        Case{{"", "", "", "http://tips.example", ""}, true}})
    EXPECT_EQ(offers_tip_link(c.tips), c.link) << c.tips.venmo << c.tips.cashapp << c.tips.custom_url;
}

TEST(PreShowCheck, ItemsAreWrittenWithTheirKeysInOrder) {
  // Compares the complete text, which fixes the order of the keys, the absence of blanks, the
  // escaping of quotes, and null rather than a left-out key for a missing action.
  EXPECT_EQ(serialize_preshow_items({{"gig", "Venue / gig", "warn", "No \"gig\".", "gig"},
                                     {"tips", "Tip links", "pass", "Fine.", std::nullopt}}),
            R"([{"id":"gig","label":"Venue / gig","status":"warn","detail":"No \"gig\".","action":"gig"},)"
            R"({"id":"tips","label":"Tip links","status":"pass","detail":"Fine.","action":null}])");
}

}  // namespace
}  // namespace tunevane::app
