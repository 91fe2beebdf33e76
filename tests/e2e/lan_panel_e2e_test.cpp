// The singers' network as a host and singers use it, in real WebKit views under Xvfb:
// the host starts the server from the Phones panel and sees the join code and the link
// state; a phone at 360 px joins, searches, asks for a song, and once the host has
// placed it sees its place and wait; the remote page pairs from its link; stopping the
// server tells the phone the show ended.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lsan_suppressions.hpp"
#include "phone_view.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class LanPanel : public ShellTest {
 protected:
  static void SetUpTestSuite() {
    // Phones here are on this machine: the server listens on loopback only.
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    setenv("TUNEVANE_ROUTE_PROBE_TARGET", "127.0.0.1", 1);
    ShellTest::SetUpTestSuite();
  }

  static json value(const std::string& expression) {
    return json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static bool wait_main(const std::string& expression, const json& expected) {
    return pump_until([&] { return value(expression) == expected; });
  }
  static void click(const std::string& id) {
    run_now("main", "document.getElementById(" + json(id).dump() + ").click(); return true");
  }
  // The host starts the server from the Phones panel on any free port; its port.
  static std::string start_server() {
    click("tab-lan");
    EXPECT_TRUE(wait_main("!!document.getElementById('lan-start')", true));
    run_now("main", "document.getElementById('lan-port').value = '0'; return true");
    click("lan-start");
    EXPECT_TRUE(wait_main("document.body.dataset.lanServer", "running"))
        << value("document.querySelector('#notices .notice-text')?.textContent");
    EXPECT_TRUE(wait_main("document.getElementById('lan-link-state').textContent", "connected"));
    return std::to_string(call("main", "get_server_info")["ok"]["port"].get<int>());
  }
  static void scan(const std::vector<std::string>& names) {
    const fs::path library = data_->path() / "Karaoke";
    for (const auto& name : names) {
      write_file(library / (name + ".mp3"), "audio");
      write_file(library / (name + ".cdg"), "graphics");
    }
    ASSERT_TRUE(call("main", "scan_library_cmd", {{"libraryPath", library.string()}}).contains("ok"));
  }
  // The host puts a catalog song in a singer's queue (or a group's, given the names).
  static void place(const char* command, const char* singer, const char* artist, const char* title,
                    const json& group = nullptr) {
    json args = {{"songFilepath", std::string(artist) + " - " + title + ".mp3"}, {"songTitle", title}, {"songArtist", artist}};
    if (group.is_null()) args["singerName"] = singer;
    else args["singerNames"] = group;
    const json placed = call("main", command, args);
    EXPECT_TRUE(placed.contains("ok")) << command << " " << title << ": " << placed.dump();
  }
  static std::string singer_id(const std::string& name) {
    const json singers = call("main", "get_singers")["ok"];
    for (const auto& singer : singers)
      if (singer["name"] == name) return singer["id"];
    return "";
  }
  // The songs the host's queue view holds for a singer, waiting to be sung.
  static json queued(const std::string& id) {
    json out = json::array();
    const json queue = call("main", "get_singer_queue", {{"singerIds", {id}}})["ok"];
    for (const auto& song : queue)
      if (song["status"] == "Queued") out.push_back(song);
    return out;
  }
  static json queued_titles(const std::string& id) {
    json out = json::array();
    for (const auto& song : queued(id)) out.push_back(song["song_title"]);
    return out;
  }
  // A phone joins as `name`, waits for the catalog's `songs` to be listed and asks for each
  // title in turn, each heard by the main window (its "singer-request" titles in
  // window.__requests) before the next.
  static void join_and_ask(PhoneView& phone, const std::string& name, int songs, const std::vector<std::string>& titles) {
    ASSERT_TRUE(phone.wait_value("document.body.dataset.ready", "true"));
    phone.run("document.getElementById('stage-name').value = " + json(name).dump() + ";"
              "document.getElementById('join').requestSubmit(); return true");
    ASSERT_TRUE(phone.wait_value("document.body.dataset.link", "open"));
    ASSERT_TRUE(phone.wait_value("document.querySelectorAll('#results li[data-song-id]').length", songs));
    for (const std::string& title : titles) {
      phone.run("[...document.querySelectorAll('#results li')].find((li) => li.querySelector('.title').textContent === " +
                json(title).dump() + ").querySelector('button.request').click(); return true");
      ASSERT_TRUE(wait_main("window.__requests.includes(" + json(title).dump() + ")", true)) << title;
    }
  }
  // The catalog songs as the stand-in host offers them to phones.
  static json catalog_songs() {
    json page = call("main", "search_songs_cmd", {{"query", ""}, {"page", 1}, {"pageSize", 20}});
    json songs = json::array();
    for (const auto& song : page["ok"]["songs"])
      songs.push_back({{"id", song["id"]}, {"artist", song["artist"]}, {"title", song["title"]}});
    return songs;
  }
};

TEST_F(LanPanel, HostStartsTheServerAndAPhoneJoinsRequestsAndFollowsTheLine) {
  scan({"Madonna - Vogue", "Prince - Kiss"});
  const json songs = catalog_songs();
  ASSERT_EQ(songs.size(), 2u) << songs.dump();

  // The host: the Phones panel, any free port, start.
  const std::string port = start_server();
  ASSERT_EQ(value("document.body.dataset.lanServer"), "running");
  EXPECT_TRUE(wait_main("!!document.querySelector('#lan-join-qr svg path')", true));
  EXPECT_TRUE(wait_main("!!document.querySelector('#lan-pair-qr svg path')", true));
  const json info = call("main", "get_server_info")["ok"];
  EXPECT_EQ(value("document.getElementById('lan-join-link').textContent"), "http://" + info["addr"].get<std::string>() + "/");
  EXPECT_EQ(value("document.getElementById('lan-join-qr').dataset.text"), "http://" + info["addr"].get<std::string>() + "/");
  const std::string pairing = value("document.getElementById('lan-pair-link').textContent");
  const std::string token = pairing.substr(pairing.find("#token=") + 7);
  ASSERT_EQ(token.size(), 36u) << pairing;

  // Searches are answered by a stand-in host until the desktop answers them itself. Its
  // pipe is close-on-exec ("e"): a web process started later must not keep its input open.
  const fs::path flag = data_->path() / "library-host-connected";
  FILE* library_host = popen(("/usr/bin/python3 " TUNEVANE_E2E_SOURCE_DIR "/clients/library_host.py " + port + " " + token + " '" + songs.dump() +
                              "' " + flag.string()).c_str(), "we");
  ASSERT_NE(library_host, nullptr);
  ASSERT_TRUE(pump_until([&] { return fs::exists(flag); }));
  run_now("main", "const { listen } = await import('/bridge.js'); window.__requests = [];"
                  "listen('singer-request', (p) => window.__requests.push(p)); return true");

  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_TRUE(phone.wait_value("document.body.dataset.ready", "true"));
  EXPECT_TRUE(phone.wait_value("document.getElementById('join').hidden", false));
  phone.run("document.getElementById('stage-name').value = 'Ann';"
            "document.getElementById('join').requestSubmit(); return true");
  ASSERT_TRUE(phone.wait_value("document.body.dataset.link", "open"));
  EXPECT_TRUE(phone.wait_value("document.getElementById('show').hidden", false));
  EXPECT_TRUE(phone.wait_value("document.querySelectorAll('#results li[data-song-id]').length", 2));
  phone.run("document.getElementById('query').value = 'vogue';"
            "document.getElementById('search').requestSubmit(); return true");
  ASSERT_TRUE(phone.wait_value("[...document.querySelectorAll('#results .title')].map((t) => t.textContent)",
                               json{"Vogue"}));
  // Nothing is wider than the phone.
  EXPECT_LE(phone.value("document.documentElement.scrollWidth").get<int>(), 360);

  phone.run("document.querySelector('#results li button.request').click(); return true");
  ASSERT_TRUE(wait_main("window.__requests.length", 1));
  const json request = value("window.__requests[0]");
  EXPECT_EQ(request["singer_name"], "Ann");
  EXPECT_EQ(request["title"], "Vogue");
  EXPECT_EQ(request["song_id"], songs[0]["title"] == "Vogue" ? songs[0]["id"] : songs[1]["id"]);

  // The host places it; the phone sees its place and its wait.
  json placed = call("main", "add_late_arrival_song_request",
                     {{"singerName", "Ann"}, {"songFilepath", "Madonna - Vogue.mp3"}, {"songTitle", "Vogue"},
                      {"songArtist", "Madonna"}});
  ASSERT_TRUE(placed.contains("ok")) << placed.dump();
  phone.run("document.getElementById('tab-line').click(); return true");
  EXPECT_TRUE(phone.wait_value("[...document.querySelectorAll('#line .names')].map((n) => n.textContent)", json{"Ann"}));
  phone.run("document.getElementById('tab-mine').click(); return true");
  EXPECT_TRUE(phone.wait_value("document.getElementById('my-place')?.textContent", "#1"));
  EXPECT_EQ(phone.value("document.getElementById('my-turn').textContent"), "You are #1 in line — up next");
  EXPECT_LE(phone.value("document.documentElement.scrollWidth").get<int>(), 360);

  // The remote control pairs from the link and leaves no token in the address bar.
  PhoneView remote("http://127.0.0.1:" + port + "/remote#token=" + token);
  EXPECT_TRUE(remote.wait_value("document.getElementById('status').textContent", "Connected"));
  EXPECT_EQ(remote.value("location.hash"), "");
  EXPECT_EQ(remote.value("localStorage.getItem('tunevane_remote_token')"), token);
  EXPECT_TRUE(remote.wait_value("document.getElementById('play').disabled", false));

  // A new pairing link shuts the paired remote out; it is told to pair again.
  click("lan-new-pairing");
  EXPECT_TRUE(wait_main("document.getElementById('lan-pair-link').textContent.includes(" + json(token).dump() + ")",
                        false));
  EXPECT_TRUE(wait_main("document.getElementById('lan-link-state').textContent", "connected"));
  // A remote opened with the old link is refused at once, forgets the token and waits
  // for a new one instead of retrying.
  PhoneView stale("http://127.0.0.1:" + port + "/remote#token=" + token);
  EXPECT_TRUE(stale.wait_value("document.getElementById('pairing').hidden", false));
  EXPECT_EQ(stale.value("document.getElementById('status').textContent"), "Not paired");
  EXPECT_EQ(stale.value("localStorage.getItem('tunevane_remote_token')"), nullptr);

  // Stopping the server tells the phone.
  click("lan-stop");
  EXPECT_TRUE(wait_main("document.body.dataset.lanServer", "stopped"));
  EXPECT_TRUE(phone.wait_value("document.getElementById('notice').textContent", "The host ended the show."));
  EXPECT_EQ(phone.value("document.body.dataset.link"), "closed");
  pclose(library_host);
}

// A singer's own songs on the phone, live from the line: the two the host placed in the
// order they come, the next one with its wait, nobody else's; one is cancelled from the
// keyboard and leaves the host's line while the other stays; what the host takes out
// leaves the phone.
TEST_F(LanPanel, APhoneListsItsOwnSongsAndCancelsOneFromTheKeyboard) {
  scan({"Madonna - Vogue", "Prince - Kiss", "Queen - Bohemian Rhapsody"});
  const std::string port = start_server();
  ASSERT_EQ(value("document.body.dataset.lanServer"), "running");
  run_now("main", "const { listen } = await import('/bridge.js'); window.__requests = [];"
                  "listen('singer-request', (p) => window.__requests.push(p.title)); return true");

  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_NO_FATAL_FAILURE(join_and_ask(phone, "Ann", 3, {"Vogue", "Kiss"}));
  ASSERT_TRUE(wait_main("window.__requests", json{"Vogue", "Kiss"}));

  // The host places both, and a song of another singer's.

  place("add_late_arrival_song_request", "Ann", "Madonna", "Vogue");
  place("add_late_arrival_song_request", "Bob", "Queen", "Bohemian Rhapsody");
  place("add_song_request", "Ann", "Prince", "Kiss");

  const std::string titles = "[...document.querySelectorAll('#my-songs li[data-request-id] .title')].map((t) => t.textContent)";
  const std::string waits = "[...document.querySelectorAll('#my-songs li[data-request-id] .wait')].map((t) => t.textContent)";
  const std::string focused = "document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id";
  EXPECT_TRUE(phone.wait_value("document.getElementById('mine-count').textContent", "2"));

  // From the tab row to the view with the arrow key, to the second song's button with Tab.
  phone.run("document.getElementById('tab-songs').focus(); return true");
  phone.press_key(GDK_KEY_Right);
  ASSERT_TRUE(phone.wait_value("document.getElementById('view-mine').hidden", false));
  EXPECT_EQ(phone.value(focused), "tab-mine");
  ASSERT_TRUE(phone.wait_value(titles, json{"Vogue", "Kiss"}));
  EXPECT_EQ(phone.value(waits), json({"Up next", "In a later turn"}));
  EXPECT_EQ(phone.value("document.getElementById('my-turn').textContent"), "You are #1 in line — up next");
  EXPECT_LE(phone.value("document.documentElement.scrollWidth").get<int>(), 360);
  phone.press_key(GDK_KEY_Tab);
  phone.press_key(GDK_KEY_Tab);
  ASSERT_TRUE(phone.wait_value(focused, "Cancel “Kiss”"));
  phone.press_key(GDK_KEY_Return);

  ASSERT_TRUE(phone.wait_value(titles, json{"Vogue"}));
  EXPECT_EQ(phone.value(focused), "Cancel “Vogue”") << "the keyboard stays in the list";
  EXPECT_EQ(phone.value("document.getElementById('notice').textContent"), "“Kiss” is out of the line.");
  const std::string ann = singer_id("Ann");
  EXPECT_EQ(queued_titles(ann), json{"Vogue"});

  // A group song with Bob, who has a song of his own first: the phone shows who the
  // group waits on, as the host's own view of the queue has it.
  place("add_group_song_request_by_names", "", "Prince", "Kiss", json{"Ann", "Bob"});
  ASSERT_TRUE(phone.wait_value(titles, json{"Vogue", "Kiss"}));
  const json kiss = queued(ann).back();
  ASSERT_TRUE(kiss["is_group"].get<bool>()) << kiss.dump();
  ASSERT_FALSE(kiss["group_waiting_on"].empty()) << kiss.dump();
  const std::string row = "document.querySelector('#my-songs li[data-request-id=\"" + kiss["request_id"].get<std::string>() + "\"]')";
  EXPECT_EQ(phone.value("[..." + row + ".querySelectorAll('.waiting li')].map((li) => li.textContent)"),
            kiss["group_waiting_on"]);
  EXPECT_EQ(phone.value(row + ".querySelector('.group .tag').textContent"),
            kiss["group_ready"].get<bool>() ? "Group song" : "Group song, waiting on:");
  EXPECT_LE(phone.value("document.documentElement.scrollWidth").get<int>(), 360);

  // The host takes Vogue out: the phone follows, and the keyboard moves on to Kiss.
  const json vogue = phone.value("document.querySelector('#my-songs li[data-request-id]').dataset.requestId");
  ASSERT_TRUE(call("main", "delete_request", {{"requestId", vogue}}).contains("ok"));
  EXPECT_TRUE(phone.wait_value(titles, json{"Kiss"}));
  EXPECT_EQ(phone.value(focused), "Cancel “Kiss”");
  EXPECT_EQ(phone.value("document.getElementById('mine-count').textContent"), "1");
}

// What phones ask for waits in the Show panel, holding the singer's place, until the
// host adds it to the line or turns it down; the phone follows either way.
TEST_F(LanPanel, PhoneRequestsWaitInTheShowPanelUntilTheHostAddsOrDeclinesThem) {
  scan({"Madonna - Vogue", "Prince - Kiss", "Queen - Innuendo"});
  const std::string port = start_server();
  run_now("main", "const { listen } = await import('/bridge.js'); window.__requests = [];"
                  "listen('singer-request', (p) => window.__requests.push(p.title)); return true");
  click("tab-show");
  ASSERT_TRUE(wait_main("!!document.getElementById('phone-requests')", true));

  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_NO_FATAL_FAILURE(join_and_ask(phone, "Ann", 3, {"Vogue", "Kiss"}));

  const std::string rows = "[...document.querySelectorAll('#phone-requests li')].map((li) => "
                           "li.querySelector('.names').textContent + ': ' + li.querySelector('.title').textContent)";
  ASSERT_TRUE(wait_main(rows, json{"Ann: Vogue", "Ann: Kiss"})) << value(rows);
  auto press = [](const char* title, const char* button) {
    run_now("main", "[...document.querySelectorAll('#phone-requests li')].find((li) => li.querySelector('.title')"
                    ".textContent === " + json(title).dump() + ").querySelector('button." + button + "').click(); return true");
  };

  // Added with the pointer while the phone asks for one more song: the list grows under
  // the host's press, and the press still adds Vogue. It leaves the waiting list, stands
  // in the line and on the phone.
  run_now("main", "document.querySelector('#phone-requests li:first-child').scrollIntoView({ block: 'center' }); return true");
  ASSERT_TRUE(press_on("main", "#phone-requests li:first-child button.place", 120ms, [&] {
    phone.run("[...document.querySelectorAll('#results li')].find((li) => li.querySelector('.title').textContent === "
              "'Innuendo').querySelector('button.request').click(); return true");
    ASSERT_TRUE(wait_main(rows, json{"Ann: Vogue", "Ann: Kiss", "Ann: Innuendo"})) << value(rows);
  }));
  EXPECT_TRUE(wait_main(rows, json{"Ann: Kiss", "Ann: Innuendo"})) << value(rows);
  EXPECT_TRUE(wait_main("[...document.querySelectorAll('#line td.names')].map((td) => td.firstChild.textContent)",
                        json{"Ann"}));
  EXPECT_EQ(queued_titles(singer_id("Ann")), json{"Vogue"});
  const std::string mine = "[...document.querySelectorAll('#my-songs li[data-request-id] .title')].map((t) => t.textContent)";
  EXPECT_TRUE(phone.wait_value(mine, json{"Vogue"}));

  // Turned down: gone from the list and from what the show keeps, the line as it was.
  press("Kiss", "decline");
  EXPECT_TRUE(wait_main(rows, json{"Ann: Innuendo"})) << value(rows);
  press("Innuendo", "decline");
  EXPECT_TRUE(wait_main(rows, json::array())) << value(rows);
  EXPECT_EQ(call("main", "get_persisted_pending_requests")["ok"], json::array());
  EXPECT_EQ(queued_titles(singer_id("Ann")), json{"Vogue"});
  EXPECT_EQ(phone.value(mine), json{"Vogue"});
}

// A ban reaches the banned phone alone: the two others stay joined under their names
// while the third is turned away, and once the ban is lifted it joins again.
TEST_F(LanPanel, ABanTurnsAwayOnlyTheBannedPhone) {
  const std::string port = start_server();
  const std::string url = "http://127.0.0.1:" + port + "/";
  PhoneView ann(url), bob(url), cy(url);
  const std::vector<std::pair<PhoneView*, std::string>> phones = {{&ann, "Ann"}, {&bob, "Bob"}, {&cy, "Cy"}};
  auto join = [](PhoneView& phone, const std::string& name) {
    ASSERT_TRUE(phone.wait_value("document.body.dataset.ready", "true"));
    phone.run("document.getElementById('stage-name').value = " + json(name).dump() + ";"
              "document.getElementById('join').requestSubmit(); return true");
    ASSERT_TRUE(phone.wait_value("document.getElementById('show').hidden", false)) << name;
  };
  for (const auto& [phone, name] : phones) ASSERT_NO_FATAL_FAILURE(join(*phone, name));
  // Closing and opening requests reaches every phone after whatever the server said
  // before it, so a phone that shows it has heard everything the ban made it hear.
  auto requests_open = [&](bool open) {
    click("tab-lan");
    run_now("main", std::string("const box = document.getElementById('lan-accepting'); box.checked = ") +
                        (open ? "true" : "false") + "; box.dispatchEvent(new Event('change')); return true");
  };
  auto still_joined = [&](const char* when) {
    for (auto* phone : {&ann, &bob}) {
      const std::string name = phone == &ann ? "Ann" : "Bob";
      EXPECT_EQ(phone->value("document.getElementById('show').hidden"), false) << name << " " << when;
      EXPECT_EQ(phone->value("document.body.dataset.link"), "open") << name << " " << when;
      EXPECT_EQ(phone->value("document.getElementById('me').textContent"), "Singing as " + name) << when;
      EXPECT_EQ(phone->value("localStorage.getItem('tunevane_stage_name')"), name) << when;
      EXPECT_LE(phone->value("document.documentElement.scrollWidth").get<int>(), 360);
    }
  };

  // The host bans Cy by name from the Singers panel.
  click("tab-singers");
  ASSERT_TRUE(wait_main("!!document.getElementById('ban-name')", true));
  run_now("main", "document.getElementById('ban-name').value = 'Cy';"
                  "document.getElementById('ban-add').click(); return true");
  // A ban asks first.
  ASSERT_TRUE(wait_main("document.getElementById('ask-question')?.textContent ?? ''", "Ban Cy for tonight?"));
  run_now("main", "document.querySelector('#ask .ask-yes').click(); return true");
  EXPECT_TRUE(cy.wait_value("document.getElementById('join').hidden", false));
  EXPECT_EQ(cy.value("document.getElementById('notice').textContent"), "Connection rejected");
  EXPECT_EQ(cy.value("document.body.dataset.link"), "closed");
  EXPECT_LE(cy.value("document.documentElement.scrollWidth").get<int>(), 360);
  requests_open(false);
  ASSERT_TRUE(ann.wait_value("document.getElementById('closed').hidden", false));
  ASSERT_TRUE(bob.wait_value("document.getElementById('closed').hidden", false));
  still_joined("after the ban");

  // Lifted, the ban lets Cy back in; the others never noticed.
  click("tab-singers");
  ASSERT_TRUE(wait_main("!!document.querySelector('#ban-list li[data-name=\"Cy\"] .unban')", true));
  run_now("main", "document.querySelector('#ban-list li[data-name=\"Cy\"] .unban').click(); return true");
  ASSERT_TRUE(wait_main("document.querySelectorAll('#ban-list li[data-name]').length", 0));
  ASSERT_NO_FATAL_FAILURE(join(cy, "Cy"));
  EXPECT_EQ(cy.value("document.body.dataset.link"), "open");
  requests_open(true);
  ASSERT_TRUE(ann.wait_value("document.getElementById('closed').hidden", true));
  ASSERT_TRUE(bob.wait_value("document.getElementById('closed').hidden", true));
  EXPECT_TRUE(cy.wait_value("document.getElementById('closed').hidden", true));
  still_joined("after the ban was lifted");
}

TEST_F(LanPanel, KioskServerRedirectsPhonesToTheSharedTablet) {
  click("tab-lan");
  run_now("main", "document.getElementById('lan-port').value = '0';"
                  "document.getElementById('lan-kiosk').checked = true; return true");
  click("lan-start");
  ASSERT_TRUE(wait_main("document.body.dataset.lanServer", "running"));
  const std::string port = std::to_string(call("main", "get_server_info")["ok"]["port"].get<int>());

  PhoneView tablet("http://127.0.0.1:" + port + "/");
  ASSERT_TRUE(tablet.wait_value("document.body.dataset.ready", "true"));
  EXPECT_EQ(tablet.value("location.search"), "?kiosk=1&lan_only=1");
  EXPECT_EQ(tablet.value("document.body.dataset.kiosk"), "true");
  EXPECT_EQ(tablet.value("document.body.dataset.lanOnly"), "true");
  // The tablet joins by itself and asks who sings with each request.
  EXPECT_TRUE(tablet.wait_value("document.body.dataset.link", "open"));
  EXPECT_EQ(tablet.value("document.getElementById('kiosk-name').hidden"), false);
  EXPECT_EQ(tablet.value("document.getElementById('applaud').hidden"), true);

  click("lan-stop");
  EXPECT_TRUE(wait_main("document.body.dataset.lanServer", "stopped"));
  run_now("main", "document.getElementById('lan-kiosk').checked = false; return true");
}

}  // namespace
}  // namespace tunevane::e2e
