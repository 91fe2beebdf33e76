// The room follows the show, in the real program's views under Xvfb with an ALSA default
// device that writes to a file, phones and the remote as real pages over real sockets on
// 127.0.0.1: a song's end clears the lyrics screen and moves the phones on without a
// click; a song without graphics after one with them shows none of the earlier pages;
// the remote's Next starts the next turn and its ▲ and ▼ move singers in the host's line,
// those between songs too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lsan_suppressions.hpp"
#include "phone_view.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {
namespace {

namespace fs = std::filesystem;

// Graphics of `seconds`: colour 1 becomes orange and fills the screen at once.
void write_cdg(const fs::path& path, int seconds) {
  std::vector<uint8_t> bytes(size_t(seconds) * 300 * 24, 0);
  uint8_t* colours = bytes.data();
  colours[0] = 9;
  colours[1] = 30;
  colours[4 + 2] = uint8_t((15 << 2) | (8 >> 2));
  colours[5 + 2] = uint8_t(((8 & 3) << 4) | 0);
  uint8_t* preset = bytes.data() + 24;
  preset[0] = 9;
  preset[1] = 1;
  preset[4] = 1;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class RoomFollowsShow : public FileDeviceShellTest {
 protected:
  static void SetUpTestSuite() {
    setenv("TUNEVANE_LAN_BIND_HOST", "127.0.0.1", 1);
    setenv("TUNEVANE_ROUTE_PROBE_TARGET", "127.0.0.1", 1);
    FileDeviceShellTest::SetUpTestSuite();
  }

  void SetUp() override {
    FileDeviceShellTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(call("main", "reset_session").contains("ok"));
  }

  static json value(const std::string& label, const std::string& expression) {
    return json::parse(run_now(label, "return " + expression), nullptr, false);
  }
  static bool wait_value(const std::string& label, const std::string& expression, const json& expected,
                         std::chrono::milliseconds timeout = 30s) {
    return pump_until([&] { return value(label, expression) == expected; }, timeout);
  }

  // A song of a tone, with graphics beside it when `cdg_secs` is above 0.
  static void write_song(const fs::path& base, int frequency, double seconds, int cdg_secs) {
    write_tone(base.string() + ".mp3", frequency, seconds, 48000);
    if (cdg_secs > 0) write_cdg(base.string() + ".cdg", cdg_secs);
  }
  static void scan() {
    const json scanned = call("main", "scan_library_cmd", {{"libraryPath", library().string()}});
    ASSERT_TRUE(scanned.contains("ok")) << scanned.dump();
  }
  static fs::path library() { return data_->path() / "Karaoke"; }

  // What a host does for a singer who comes in with a song: searches the catalog, types
  // the new singer's name beside it and presses the song's button.
  static void queue(const std::string& singer, const std::string& title) {
    run_now("main", "document.getElementById('tab-show').click();"
                    "document.getElementById('query').value = " + json(title).dump() +
                    "; document.getElementById('query').form.requestSubmit(); return true");
    ASSERT_TRUE(wait_value("main", "[...document.querySelectorAll('#result-list li .title')].map((t) => t.textContent)",
                           json{title})) << title;
    const size_t before = host_line().size();
    run_now("main", "document.getElementById('new-singer').value = " + json(singer).dump() +
                        "; document.querySelector('#result-list li button').click(); return true");
    ASSERT_TRUE(pump_until([&] { return host_line().size() == before + 1; })) << singer;
  }

  static std::string start_server() {
    const json started = call("main", "start_local_server", {{"port", 0}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    return std::to_string(call("main", "get_server_info")["ok"]["port"].get<int>());
  }

  static void join(PhoneView& phone, const std::string& name) {
    ASSERT_TRUE(phone.wait_value("document.body.dataset.ready", "true"));
    phone.run("document.getElementById('stage-name').value = " + json(name).dump() +
              "; document.getElementById('join').requestSubmit(); return true");
    ASSERT_TRUE(phone.wait_value("document.body.dataset.link", "open"));
    phone.run("document.getElementById('tab-mine').click(); return true");
  }

  static std::vector<std::string> host_line() {
    json names = value("main", "[...document.querySelectorAll('#line td.names')].map((td) => td.firstChild.textContent)");
    return names.is_array() ? names.get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  static bool frame_shown() {
    return value("lyrics", "(() => { const f = document.getElementById('cdg-frame');"
                           " return !f.hidden && !!f.getAttribute('src'); })()") == true;
  }
  static std::string player_state() { return call("main", "audio_get_info")["ok"]["state"]; }
};

TEST_F(RoomFollowsShow, AfterASongEndsTheLyricsClearAndThePhoneShowsTheNewLineWithoutAClick) {
  write_song(library() / "Madonna - Vogue", 440, 2.5, 3);
  write_song(library() / "Prince - Kiss", 660, 20, 0);
  ASSERT_NO_FATAL_FAILURE(scan());
  ASSERT_EQ(call("main", "toggle_lyrics_window")["ok"], true);
  const std::string port = start_server();
  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_NO_FATAL_FAILURE(join(phone, "Ann"));
  ASSERT_NO_FATAL_FAILURE(queue("Ann", "Vogue"));
  ASSERT_NO_FATAL_FAILURE(queue("Bob", "Kiss"));
  ASSERT_EQ(host_line(), (std::vector<std::string>{"Ann", "Bob"}));

  run_now("main", "document.getElementById('start-turn').click(); return true");
  EXPECT_TRUE(phone.wait_value("document.getElementById('my-turn').textContent", "You are on stage!"));
  ASSERT_TRUE(pump_until(frame_shown)) << "Ann's graphics reached the screen";

  // The song ends by itself: nobody presses anything.
  ASSERT_TRUE(pump_until([] { return player_state() == "stopped"; }, 60s));
  EXPECT_TRUE(pump_until([] { return !frame_shown(); })) << "the last page stays on the singers' screen";
  // Ann is off the stage and Bob is up, on the phone as in the host's line.
  const std::string turn_text = "document.getElementById('my-turn').textContent";
  EXPECT_TRUE(pump_until([&] { return phone.value(turn_text) != "You are on stage!"; })) << phone.value(turn_text);
  EXPECT_TRUE(phone.wait_value("document.getElementById('my-stage').hidden", true));
  phone.run("document.getElementById('tab-line').click(); return true");
  const std::string names = "[...document.querySelectorAll('#line .names')].map((n) => n.textContent)";
  EXPECT_TRUE(pump_until([&] {
    const json shown = phone.value(names);
    return shown.is_array() && !shown.empty() && shown[0] == "Bob";
  })) << phone.value(names);
  EXPECT_EQ(phone.value(names), json(host_line())) << phone.value(turn_text);
  EXPECT_LE(phone.value("document.documentElement.scrollWidth").get<int>(), 360);

  // Bob's song has no graphics: the screen stays clear while it plays.
  run_now("main", "document.getElementById('start-turn').click(); return true");
  ASSERT_TRUE(pump_until([] { return player_state() == "playing"; }));
  for (int i = 0; i < 10; ++i) {
    pump_until([] { return false; }, 100ms);
    EXPECT_FALSE(frame_shown()) << "a page of the earlier song";
  }
  ASSERT_TRUE(call("main", "audio_stop").contains("ok"));
}

TEST_F(RoomFollowsShow, TheRemotesNextStartsTheNextTurnAndItsDownArrowMovesASingerInTheHostsLine) {
  write_song(library() / "Blondie - Atomic", 550, 30, 30);
  write_song(library() / "Queen - Bicycle", 330, 30, 0);
  write_song(library() / "Abba - Waterloo", 770, 30, 0);
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string port = start_server();
  const std::string pairing = call("main", "get_remote_pairing_info")["ok"]["url"];
  const std::string token = pairing.substr(pairing.find("#token=") + 7);
  ASSERT_NO_FATAL_FAILURE(queue("Cy", "Atomic"));
  ASSERT_NO_FATAL_FAILURE(queue("Dee", "Bicycle"));
  ASSERT_NO_FATAL_FAILURE(queue("Eve", "Waterloo"));
  ASSERT_EQ(host_line(), (std::vector<std::string>{"Cy", "Dee", "Eve"}));

  PhoneView remote("http://127.0.0.1:" + port + "/remote#token=" + token);
  ASSERT_TRUE(remote.wait_value("document.getElementById('status').textContent", "Connected"));
  const std::string card = "document.getElementById('current-label').textContent + ': ' + "
                           "document.getElementById('current-name').textContent";
  EXPECT_TRUE(remote.wait_value(card, "Up next: Cy")) << remote.value(card);

  // Play starts Cy's turn, graphics and all.
  remote.run("document.getElementById('play').click(); return true");
  ASSERT_TRUE(pump_until([] { return player_state() == "playing"; }));
  EXPECT_TRUE(wait_value("main", "document.querySelector('#now strong')?.textContent ?? ''", "Cy"));
  EXPECT_TRUE(remote.wait_value(card, "Singing now: Cy")) << remote.value(card);
  ASSERT_TRUE(pump_until(frame_shown));

  // ▼ on Dee's row: Eve sings before Dee, in the host's own line.
  remote.run("document.querySelectorAll('#line li')[1].querySelector('[data-act=down]').click(); return true");
  EXPECT_TRUE(pump_until([] { return host_line() == std::vector<std::string>{"Cy", "Eve", "Dee"}; }))
      << testing::PrintToString(host_line());
  EXPECT_TRUE(wait_value("main", "document.querySelector('#notices .notice-text')?.textContent",
                         "Phone remote: moved Dee to place 3."));
  const std::string remote_line = "[...document.querySelectorAll('#line li .name')].map((n) => n.textContent)";
  EXPECT_TRUE(remote.wait_value(remote_line, json{"Cy", "Eve", "Dee"})) << remote.value(remote_line);

  // Pressed as a thumb does, while the song plays: ▲ on Dee's row, then on Eve's.
  ASSERT_TRUE(remote.press("#line li:nth-child(3) [data-act=up]"));
  EXPECT_TRUE(pump_until([] { return host_line() == std::vector<std::string>{"Cy", "Dee", "Eve"}; }))
      << testing::PrintToString(host_line());
  EXPECT_TRUE(remote.wait_value(remote_line, json{"Cy", "Dee", "Eve"})) << remote.value(remote_line);
  ASSERT_TRUE(remote.press("#line li:nth-child(3) [data-act=up]"));
  EXPECT_TRUE(pump_until([] { return host_line() == std::vector<std::string>{"Cy", "Eve", "Dee"}; }))
      << testing::PrintToString(host_line());
  EXPECT_TRUE(remote.wait_value(remote_line, json{"Cy", "Eve", "Dee"})) << remote.value(remote_line);

  // A singer between songs has no request for the remote to name; the row moves all the
  // same, and so does the row of Cy on stage with her only song.
  ASSERT_TRUE(call("main", "add_singer", {{"name", "Fay"}}).contains("ok"));
  ASSERT_TRUE(remote.wait_value(remote_line, json{"Cy", "Eve", "Dee", "Fay"})) << remote.value(remote_line);
  ASSERT_TRUE(remote.press("#line li:nth-child(4) [data-act=up]"));
  EXPECT_TRUE(remote.wait_value(remote_line, json{"Cy", "Eve", "Fay", "Dee"})) << remote.value(remote_line);
  EXPECT_TRUE(pump_until([] { return host_line() == std::vector<std::string>{"Cy", "Eve", "Fay", "Dee"}; }))
      << testing::PrintToString(host_line());
  ASSERT_TRUE(remote.press("#line li:nth-child(1) [data-act=down]"));
  EXPECT_TRUE(remote.wait_value(remote_line, json{"Eve", "Cy", "Fay", "Dee"})) << remote.value(remote_line);
  ASSERT_TRUE(remote.press("#line li:nth-child(2) [data-act=up]"));
  EXPECT_TRUE(remote.wait_value(remote_line, json{"Cy", "Eve", "Fay", "Dee"})) << remote.value(remote_line);

  // Next: Cy's turn is over and Eve's song, which has no graphics, plays at once.
  remote.run("document.getElementById('next').click(); return true");
  EXPECT_TRUE(wait_value("main", "document.querySelector('#now strong')?.textContent ?? ''", "Eve"));
  EXPECT_TRUE(wait_value("main", "document.querySelector('#notices .notice-text')?.textContent",
                         "Phone remote: started the next turn: Eve — Waterloo."));
  EXPECT_EQ(player_state(), "playing");
  EXPECT_TRUE(pump_until([] { return !frame_shown(); })) << "Cy's page under Eve's song";
  EXPECT_TRUE(remote.wait_value(card, "Singing now: Eve")) << remote.value(card);

  remote.run("document.getElementById('stop').click(); return true");
  EXPECT_TRUE(pump_until([] { return player_state() == "stopped"; }));
}

// What a phone asked for shows in its own list until the host places it or turns it
// down, with the host's words; a song sung tonight is told apart from one in the line.
TEST_F(RoomFollowsShow, APhoneFollowsItsRequestsAndTellsSungSongsFromQueuedOnes) {
  write_song(library() / "Madonna - Vogue", 440, 2, 0);
  write_song(library() / "Prince - Kiss", 660, 2, 0);
  write_song(library() / "Blondie - Atomic", 550, 2, 0);
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string port = start_server();
  // Bob sings Atomic before the phone joins.
  ASSERT_NO_FATAL_FAILURE(queue("Bob", "Atomic"));
  run_now("main", "document.getElementById('start-turn').click(); return true");
  ASSERT_TRUE(pump_until([] { return player_state() == "playing"; }));
  ASSERT_TRUE(pump_until([] { return player_state() == "stopped"; }, 60s));

  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_NO_FATAL_FAILURE(join(phone, "Ann"));
  phone.run("document.getElementById('tab-songs').click(); return true");
  ASSERT_TRUE(phone.wait_value("document.querySelectorAll('#results li[data-song-id]').length", 3));
  auto ask = [&](const std::string& title) {
    phone.run("[...document.querySelectorAll('#results li')].find((li) => li.querySelector('.title').textContent === " +
              json(title).dump() + ").querySelector('button.request').click(); return true");
  };
  const std::string asked = "[...document.querySelectorAll('#my-songs li.asked')].map((li) => "
                            "li.querySelector('.title').textContent + ': ' + li.querySelector('.state').textContent)";

  // Asked for: it waits in My songs, counted, until the host answers.
  ask("Vogue");
  phone.run("document.getElementById('tab-mine').click(); return true");
  EXPECT_TRUE(phone.wait_value(asked, json{"Vogue: Waiting for the host to place it"})) << phone.value(asked);
  EXPECT_EQ(phone.value("document.getElementById('mine-count').textContent"), "1");

  // The host turns it down from the Room panel, in two steps, with words of their own.
  run_now("main", "document.getElementById('tab-room').click(); return true");
  const std::string row = "[...document.querySelectorAll('#room-requests li.phone-request')].find((li) => "
                          "li.querySelector('.title').textContent === 'Vogue')";
  ASSERT_TRUE(wait_value("main", "!!" + row, true));
  run_now("main", row + ".querySelector('button.reject').click(); return true");
  EXPECT_EQ(value("main", row + ".querySelector('.reject-confirm').hidden"), false);
  EXPECT_EQ(call("main", "get_persisted_pending_requests")["ok"].size(), 1u) << "nothing goes before the second press";
  run_now("main", row + ".querySelector('.reject-reason').value = 'Not tonight, Ann: that one is worn out.';" +
                  row + ".querySelector('.reject-confirm').requestSubmit(); return true");
  EXPECT_TRUE(phone.wait_value(asked, json{"Vogue: Turned down: Not tonight, Ann: that one is worn out."}))
      << phone.value(asked);
  EXPECT_EQ(call("main", "get_persisted_pending_requests")["ok"], json::array());
  EXPECT_EQ(phone.value("document.getElementById('mine-count').hidden"), true);

  // Kiss is placed: the waiting row gives way to the song in the line.
  phone.run("document.getElementById('tab-songs').click(); return true");
  ask("Kiss");
  run_now("main", "document.getElementById('tab-show').click(); return true");
  const std::string place = "[...document.querySelectorAll('#phone-requests li')].find((li) => "
                            "li.querySelector('.title').textContent === 'Kiss')";
  ASSERT_TRUE(wait_value("main", "!!" + place, true));
  run_now("main", place + ".querySelector('button.place').click(); return true");
  phone.run("document.getElementById('tab-mine').click(); return true");
  EXPECT_TRUE(phone.wait_value("[...document.querySelectorAll('#my-songs li[data-request-id] .title')].map((t) => t.textContent)",
                               json{"Kiss"}));
  EXPECT_EQ(phone.value(asked), json{"Vogue: Turned down: Not tonight, Ann: that one is worn out."});

  // Kiss waits in the line; Atomic was sung tonight, and says so.
  phone.run("document.getElementById('tab-songs').click(); return true");
  const std::string labels = "Object.fromEntries([...document.querySelectorAll('#results li[data-song-id]')].map((li) => "
                             "[li.querySelector('.title').textContent, li.querySelector('.taken')?.textContent ?? '']))";
  EXPECT_TRUE(phone.wait_value(labels, json{{"Vogue", ""}, {"Kiss", "in the line"}, {"Atomic", "sung tonight"}}))
      << phone.value(labels);
  EXPECT_LE(phone.value("document.documentElement.scrollWidth").get<int>(), 360);
}

// Words between a singer and the host: the phone's message reaches the Room panel, the
// host answers it there and the phone may reply; a tip is thanked on the phone.
TEST_F(RoomFollowsShow, TheHostAndASingerTradeMessagesAndATipIsThanked) {
  const std::string port = start_server();
  PhoneView phone("http://127.0.0.1:" + port + "/");
  ASSERT_NO_FATAL_FAILURE(join(phone, "Ann"));
  run_now("main", "document.getElementById('tab-room').click(); return true");
  const std::string messages = "[...document.querySelectorAll('#singer-messages li .text')].map((t) => t.textContent)";
  const std::string phone_notice = "document.getElementById('notice').textContent";
  auto phone_says = [&](const std::string& text) {
    phone.run("document.getElementById('to-host-text').value = " + json(text).dump() +
              "; document.getElementById('to-host').requestSubmit(); return true");
  };

  phone_says("Is my song next?");
  EXPECT_TRUE(wait_value("main", messages, json{"Ann: Is my song next?"})) << value("main", messages);
  EXPECT_EQ(value("main", "document.querySelector('#notices .notice-text')?.textContent"),
            "Message from Ann: Is my song next?");

  // Reply fills in the singer; the host writes back and lets them answer.
  run_now("main", "document.querySelector('#singer-messages li .reply').click(); return true");
  EXPECT_EQ(value("main", "document.getElementById('dm-name').value"), "Ann");
  run_now("main", "document.getElementById('dm-text').value = 'Two more singers first.';"
                  "document.getElementById('dm-form').requestSubmit(); return true");
  EXPECT_TRUE(phone.wait_value(phone_notice, "From the host: Two more singers first."));
  EXPECT_EQ(phone.value("document.getElementById('to-host-label').textContent"), "Reply to the host");
  phone_says("Thanks!");
  EXPECT_TRUE(wait_value("main", messages, json{"Ann replied: Thanks!", "Ann: Is my song next?"})) << value("main", messages);
  EXPECT_EQ(phone.value("document.getElementById('to-host-label').textContent"), "Message the host");

  // A tip, as the cloud service tells of one: the host's thanks reach Ann's phone.
  run_now("main", "window.__tunevane.deliver('singer-message-received', {message_id: 'msg-1', singer_name: 'Ann',"
                  " text: 'Great show', kind: 'tip', artist: null, title: null, tip_amount: '$5', reply_to_id: null});"
                  " return true");
  ASSERT_TRUE(wait_value("main", "document.querySelectorAll('#singer-messages li .thank').length", 1));
  EXPECT_EQ(value("main", messages + "[0]"), "Ann sent a tip of $5: Great show");
  run_now("main", "document.querySelector('#singer-messages li .thank').click(); return true");
  EXPECT_TRUE(phone.wait_value(phone_notice, "The host says thank you for the tip!"));
  EXPECT_LE(phone.value("document.documentElement.scrollWidth").get<int>(), 360);
}

}  // namespace
}  // namespace tunevane::e2e
