/*
 * Sends commands through the dispatcher and compares the answers with their exact texts, from name
 * lookup through argument decoding and state lookup to the single reply. The fixture sets up a
 * real App and then replaces chosen bodies with echoes, so a successful answer shows what the
 * decoder passed on. The other tests work without it: one leaves the App without setup to see
 * missing states reported, one drives a Responder directly, and the bounds tests keep the real
 * bodies, once with their locks held by another thread.
 */
#include "host-app/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::call;
using testing::start_call;

// An App set up in a fresh data folder, with bodies that echo what they decoded so the
// tests see exactly what reached them.
class DispatcherTest : public ::testing::Test {
 protected:
  // setup() has to run first: it registers the states that commands need, and the test bodies
  // below are put in place on the App it has prepared.
  void SetUp() override {
    app_ = App::create({nullptr, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_.path() / "data"}).ok());
    // Makes a body that answers with the named arguments as decoded. The keys are copied into a
    // vector because the array behind an initializer_list is gone once the call that passed it
    // ends, while the body runs much later. The strings themselves are literals and stay valid.
    auto echo = [this](std::initializer_list<const char*> keys) {
      return [this, keys = std::vector<const char*>(keys)](CommandCall& c) -> Outcome {
        // Counted before anything else, so a test can tell that a refused call didn't get as far
        // as the body.
        ++body_runs_;
        json out = json::object();
        for (const char* k : keys) out[k] = arg_json(c, k);
        return out;
      };
    };
    CommandBodies& bodies = app_->commands();
    bodies.set_now("set_guest_tax", echo({"percent"}));
    bodies.set_now("audio_set_volume", echo({"volume"}));
    bodies.set_now("move_singer", echo({"singerId", "toSlot"}));
    bodies.set_now("set_duplicate_policy", echo({"mode", "minutes"}));
    bodies.set_now("set_show_config", echo({"config"}));
    // Echoes the record under its key, so a successful call would show the fields as they were
    // decoded.
    bodies.set_now("set_alternation", echo({"config"}));
    // Every command is built now; one is unset to stand for a body still to come.
    bodies.set_now("identify_tracks_cancel", nullptr);
    bodies.set_now("qb_queue_add", echo({"items"}));
    bodies.set_now("add_song_request", echo({"singerName", "forceDuplicate", "requesterName"}));
    bodies.set_now("broadcast_tip_thank_you_cmd", echo({"singerName", "amount"}));
    bodies.set_now("get_guest_tax", echo({}));
    bodies.set_now("get_singer_history_stats", echo({"singerName"}));
    bodies.set_now("notify_forced_rename", echo({"oldName", "newName"}));
    bodies.set_now("set_reserved_names", echo({"names", "active", "linked"}));
    bodies.set_now("resolve_songs_by_meta", echo({"pairs"}));
    bodies.set_now("replace_local_blocked_song_ids", echo({"songIds"}));
    // The byte 0xFF can't occur in UTF-8, so this value fails only when the answer is written as
    // JSON. It follows the four bytes of "bad ", hence index 4 in the expected error.
    bodies.set_now("get_join_policy", [](CommandCall&) -> Outcome { return json(std::string("bad \xff text")); });
  }

  // A decoded argument back as JSON ("absent" for a left-out optional one).
  static json arg_json(CommandCall& c, const char* key) {
    // Looks the key up in the command's own row, because the declared type decides which arg<T>()
    // may be asked for. A state with the same key is passed over.
    const CommandSpec& spec = c.spec();
    for (const Param& p : spec.params) {
      if (p.key != key || p.kind != ParamKind::Argument) continue;
      // Checked before any typed read, so a left-out optional argument and an explicit null both
      // come out as the text "absent".
      if (!c.has_arg(key)) return "absent";
      switch (p.type) {
        case ArgType::String: return c.arg<std::string>(key);
        case ArgType::Bool: return c.arg<bool>(key);
        case ArgType::U8: return c.arg<uint8_t>(key);
        case ArgType::U32: return c.arg<uint32_t>(key);
        case ArgType::U64: return c.arg<uint64_t>(key);
        // Stays a floating point number in the answer, which is why a volume sent as 1 comes back
        // as 1.0.
        case ArgType::F32: return c.arg<float>(key);
        case ArgType::StringList: return c.arg<std::vector<std::string>>(key);
        case ArgType::I64List: return c.arg<std::vector<int64_t>>(key);
        case ArgType::StringPairList: return c.arg<std::vector<std::pair<std::string, std::string>>>(key);
        case ArgType::StringMap: return c.arg<std::map<std::string, std::string>>(key);
        // A record reaches the body as JSON, with fields unknown to the decoder still in it. The
        // show config case relies on this: its extra field "x" comes back in the answer.
        case ArgType::Record:
        case ArgType::RecordList: return c.arg<json>(key);
        // This text and the one after the loop match no expected answer, so an argument type not
        // covered here, or a misspelt key, fails the test visibly.
        default: return "unhandled";
      }
    }
    return "not a parameter";
  }

  // Declared before the App so that it is destroyed after it. The folder must outlast whatever the
  // App still has open in it.
  TempDir dir_;
  std::shared_ptr<App> app_;
  // Atomic, so that the count stays correct even if a body runs on a thread other than the test's.
  std::atomic<int> body_runs_{0};
};

// A name the table doesn't hold is left unhandled and gets no answer at all, not even an error.
// The names differ from real ones by a space, a capital or a missing letter, or are simply
// unknown.
TEST_F(DispatcherTest, RefusedNamesAreReleasedUnanswered) {
  for (const char* name : {"get_singers ", "Get_singers", "get_singer", "nope", "abcdefghijklmnopqrstuvwxyz01", ""}) {
    auto pending = start_call(*app_, name, json::object());
    Answer a = pending.now();
    EXPECT_FALSE(a.handled) << name;
    EXPECT_EQ(a.answers, 0) << name;
  }
  // The refused name is quoted unchanged. Its own trailing space gives the two spaces before "not
  // found".
  EXPECT_EQ(command_not_found_text("get_singers "), "Command get_singers  not found");
}

TEST_F(DispatcherTest, DecodingFailuresAndSuccessesAnswerTheirExactTexts) {
  // One call and its outcome. For a success, expected is the JSON text, with keys in alphabetical
  // order because that is how nlohmann's json stores objects; for a failure it is the whole error
  // message.
  struct Case {
    const char* command;
    json args;
    bool ok;
    std::string expected;  // the JSON text of a value, or the error text
  };
  // The start of a show config with one field, tip_custom_label, left out and its braces still
  // open. The cases below finish it either without that field, to see it named as missing, or with
  // it and an unknown extra one.
  const std::string ss = "{\"kj_name\":\"K\",\"max_singers\":9,\"on_deck_message\":\"m\",\"tip_venmo\":\"v\","
                         "\"tip_paypal\":\"p\",\"tip_cashapp\":\"c\",\"tip_custom_url\":\"u\"";
  // The number cases sit at the edges of their types: 256 is one past a u8, 18446744073709551615
  // is the largest u64, and 1e300 is far beyond a float's range of about 3.4e38. 4.0 is refused
  // for an integer although its value is whole, since the JSON type counts. A list error gives the
  // element's index from 0.
  const Case cases[] = {
      // A missing required key, and a required key of the wrong JSON type.
      {"add_singer", json::object(), false,
       "invalid args `name` for command `add_singer`: command add_singer missing required key name"},
      {"add_singer", {{"name", 5}}, false,
       "invalid args `name` for command `add_singer`: invalid type: integer `5`, expected a string"},
      {"add_singer", {{"name", nullptr}}, false,
       "invalid args `name` for command `add_singer`: invalid type: null, expected a string"},
      {"add_singer", json::array({"Ann"}), false,
       "invalid args `name` for command `add_singer`: command add_singer missing required key name"},
      // Keys are compared with their case.
      {"add_singer", {{"Name", "Ann"}}, false,
       "invalid args `name` for command `add_singer`: command add_singer missing required key name"},
      // Only the first failing parameter is reported, and the body does not run.
      {"broadcast_tip_thank_you_cmd", {{"amount", 5}}, false,
       "invalid args `singerName` for command `broadcast_tip_thank_you_cmd`: command broadcast_tip_thank_you_cmd "
       "missing required key singerName"},
      {"broadcast_tip_thank_you_cmd", {{"singerName", "Ann"}, {"amount", 5}}, false,
       "invalid args `amount` for command `broadcast_tip_thank_you_cmd`: invalid type: integer `5`, expected a string"},
      // Extra keys are ignored; commands without arguments take any object.
      {"broadcast_tip_thank_you_cmd", {{"singerName", "Ann"}, {"amount", "$5"}, {"extra", {1, 2}}}, true,
       R"({"amount":"$5","singerName":"Ann"})"},
      {"get_guest_tax", {{"unrelated", true}}, true, "{}"},
      // Optional arguments: left out and null are both absent; a wrong type is refused.
      {"set_duplicate_policy", {{"mode", "cooldown"}}, true, R"({"minutes":"absent","mode":"cooldown"})"},
      {"set_duplicate_policy", {{"mode", "cooldown"}, {"minutes", nullptr}}, true,
       R"({"minutes":"absent","mode":"cooldown"})"},
      {"set_duplicate_policy", {{"mode", "cooldown"}, {"minutes", 30}}, true, R"({"minutes":30,"mode":"cooldown"})"},
      {"add_song_request",
       {{"singerName", "Ann"}, {"songFilepath", "a.zip"}, {"songTitle", "T"}, {"songArtist", "A"}, {"forceDuplicate", "yes"}},
       false,
       "invalid args `forceDuplicate` for command `add_song_request`: invalid type: string \"yes\", expected a boolean"},
      {"add_song_request",
       {{"singerName", "Ann"}, {"songFilepath", "a.zip"}, {"songTitle", "T"}, {"songArtist", "A"}, {"forceDuplicate", nullptr}},
       true, R"({"forceDuplicate":"absent","requesterName":"absent","singerName":"Ann"})"},
      // Integer widths and signs; whole numbers only.
      {"set_guest_tax", {{"percent", 40}}, true, R"({"percent":40})"},
      {"set_guest_tax", {{"percent", 256}}, false,
       "invalid args `percent` for command `set_guest_tax`: invalid value: integer `256`, expected u8"},
      {"set_guest_tax", {{"percent", -1}}, false,
       "invalid args `percent` for command `set_guest_tax`: invalid value: integer `-1`, expected u8"},
      {"set_guest_tax", {{"percent", 4.0}}, false,
       "invalid args `percent` for command `set_guest_tax`: invalid type: floating point `4.0`, expected u8"},
      {"move_singer", {{"singerId", "x"}, {"toSlot", 1.5}}, false,
       "invalid args `toSlot` for command `move_singer`: invalid type: floating point `1.5`, expected u64"},
      {"move_singer", {{"singerId", "x"}, {"toSlot", 18446744073709551615ull}}, true,
       R"({"singerId":"x","toSlot":18446744073709551615})"},
      // Floats take whole numbers too.
      {"audio_set_volume", {{"volume", 1}}, true, R"({"volume":1.0})"},
      {"audio_set_volume", {{"volume", 1e300}}, false,
       "invalid args `volume` for command `audio_set_volume`: invalid value: floating point `1e+300`, expected f32"},
      // Lists, pairs and maps are checked element by element.
      {"replace_local_blocked_song_ids", {{"songIds", {1, 2, -3}}}, true, R"({"songIds":[1,2,-3]})"},
      {"replace_local_blocked_song_ids", {{"songIds", {1, "2"}}}, false,
       "invalid args `songIds` for command `replace_local_blocked_song_ids`: element 1: invalid type: string \"2\", "
       "expected i64"},
      {"resolve_songs_by_meta", {{"pairs", json::array({json::array({"Queen", "Bohemian Rhapsody"})})}}, true,
       R"({"pairs":[["Queen","Bohemian Rhapsody"]]})"},
      {"resolve_songs_by_meta", {{"pairs", json::array({json::array({"Queen"})})}}, false,
       "invalid args `pairs` for command `resolve_songs_by_meta`: element 0: invalid length 1, expected a pair "
       "[string, string]"},
      {"set_reserved_names", {{"names", {"KJ"}}, {"active", "KJ"}, {"linked", {{"acct", 7}}}}, false,
       "invalid args `linked` for command `set_reserved_names`: key `acct`: invalid type: integer `7`, expected a string"},
      {"set_reserved_names", {{"names", {"KJ"}}, {"active", "KJ"}}, true,
       R"({"active":"KJ","linked":"absent","names":["KJ"]})"},
      // Records name the field at fault; unknown fields are ignored.
      {"set_show_config", json::parse(std::string("{\"config\":") + ss + "}}"), false,
       "invalid args `config` for command `set_show_config`: missing field `tip_custom_label`"},
      {"set_show_config", json::parse(std::string("{\"config\":") + ss + ",\"tip_custom_label\":\"t\",\"x\":1}}"),
       true, json::parse(std::string("{\"config\":") + ss + ",\"tip_custom_label\":\"t\",\"x\":1}}").dump()},
      {"set_alternation", {{"config", {{"ratio", "2"}, {"new_per_returning", true}}}}, false,
       "invalid args `config` for command `set_alternation`: field `ratio`: invalid type: string \"2\", expected u8"},
      {"qb_queue_add", {{"items", {{{"path", "/m/a.mp3"}}}}}, true, R"({"items":[{"path":"/m/a.mp3"}]})"},
      {"qb_queue_add", {{"items", {{{"path", "/m/a.mp3"}}, {{"artist", "A"}}}}}, false,
       "invalid args `items` for command `qb_queue_add`: element 1: missing field `path`"},
      // Names and typed file names are as long as their owner made them: a singer name
      // imported from another program must be one the history can be asked about.
      {"get_singer_history_stats", {{"singerName", std::string(100000, 'a')}}, true,
       R"({"singerName":")" + std::string(100000, 'a') + "\"}"},
      {"set_reserved_names", {{"names", {"KJ", std::string(300, 'b')}}, {"active", "KJ"}}, true,
       R"({"active":"KJ","linked":"absent","names":["KJ",")" + std::string(300, 'b') + "\"]}"},
      {"notify_forced_rename", {{"oldName", "Ann"}, {"newName", std::string(300, 'c')}, {"reason", "taken"}}, true,
       R"({"newName":")" + std::string(300, 'c') + R"(","oldName":"Ann"})"},
      // A refusal quotes only the start of a long value.
      {"add_song_request",
       {{"singerName", "Ann"}, {"songFilepath", "a.zip"}, {"songTitle", "T"}, {"songArtist", "A"},
        {"forceDuplicate", std::string(5000, 'y')}},
       false,
       "invalid args `forceDuplicate` for command `add_song_request`: invalid type: string \"" + std::string(79, 'y') +
           "\u2026, expected a boolean"},
      // A body not built yet decodes first, then says so.
      {"identify_tracks_cancel", json::object(), false, "`identify_tracks_cancel` is not available in this build"},
      {"rename_singer", json::object(), false,
       "invalid args `singerId` for command `rename_singer`: command rename_singer missing required key singerId"},
      // A value that cannot be written as JSON.
      {"get_join_policy", json::object(), false,
       "JSON error: [json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF"},
  };
  for (const Case& c : cases) {
    // Names the command and its arguments in a failure message, since the cases share the same few
    // checks.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The count runs on through the whole table, so each case compares with the value just before
    // its own call.
    int runs_before = body_runs_;
    Answer a = call(*app_, c.command, c.args);
    // Handled and answered exactly once holds for failures too: a known command must reply even
    // when its arguments are refused.
    ASSERT_TRUE(a.handled);
    ASSERT_EQ(a.answers, 1);
    EXPECT_EQ(a.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(a.json_text, c.expected);
    } else {
      // The whole message is compared, so the parameter, the command and the reason must all
      // match, including the quoting of the offending value.
      EXPECT_EQ(a.error(), c.expected);
      EXPECT_EQ(body_runs_, runs_before) << "the body must not run after a decoding failure";
    }
  }
}

// A raw body has no keys, so the first argument a command expects is the one reported: name for
// add_singer, mode for set_duplicate_policy.
TEST_F(DispatcherTest, RawBytesWhereAValueIsExpected) {
  for (const char* command : {"add_singer", "set_duplicate_policy"}) {
    Answer a = start_call(*app_, command, RawBytes{1, 2, 3}).wait();
    // Converted to std::string so that the comparison is of text and not of two pointers.
    std::string key = command == std::string("add_singer") ? "name" : "mode";
    EXPECT_EQ(a.error(), "invalid args `" + key + "` for command `" + command + "`: command " + command +
                             " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  // A command with only states accepts a raw body: it has no key to look for.
  Answer note = start_call(*app_, "take_session_recovery_note", RawBytes{1}).wait();
  // The call succeeds, and with no note waiting in this new data folder the answer is null.
  EXPECT_TRUE(note.ok);
  EXPECT_EQ(note.json_text, "null");
}

// The App is created without setup(), so no states are registered. The name given to add_singer is
// valid, which leaves the state as the sole reason for the refusal.
TEST(DispatcherStates, AnUnregisteredStateStopsTheCall) {
  auto app = App::create({nullptr, make_memory_secret_store()});
  Answer a = call(*app, "add_singer", {{"name", "Ann"}});
  EXPECT_EQ(a.error(),
            "state not managed for field `state` on command `add_singer`. You must register the state before using "
            "this command");
  // The first missing state is named, states before arguments.
  Answer b = call(*app, "get_app_setting", json::object());
  // Finding the text at position 0 makes this a check of the message's beginning. The call has no
  // arguments either, yet the missing state is what gets reported, so states are looked up before
  // arguments are decoded.
  EXPECT_EQ(b.error().find("state not managed for field `dbState` on command `get_app_setting`."), 0u) << b.error();
}

// Uses a Responder without an App. The handler records what it receives, so both the number of
// replies and the content of the first can be checked.
TEST(Responder, AnswersOnce) {
  int calls = 0;
  std::string got;
  // 7 and 8 are the callback and error ids. They must reach the handler unchanged and in this
  // order, or the page would have the wrong function called.
  Responder r(WebViewRef{"main", nullptr}, "x", 7, 8,
              [&](const WebViewRef& view, std::string_view command, InvokeResponse response, uint32_t cb, uint32_t err) {
                ++calls;
                got = view.window_label + " " + std::string(command) + " " + response.json_text() + " " +
                      std::to_string(cb) + " " + std::to_string(err);
              });
  Responder copy = r;  // copies share the one reply slot
  // Answers through the copy first and then through the original. The second answer, though an
  // error, is dropped without reaching the handler.
  answer_value(copy, json{{"a", 1}});
  answer_error(r, "late");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "main x {\"a\":1} 7 8");
  // The original reports itself as answered although the reply went out through its copy.
  EXPECT_TRUE(r.answered());
}


// Oversized arguments of every kind, against the real bodies while another thread holds
// every state lock they could take: each call must come back refused at once, so none
// of them reached a lock (a body that took one would wait here until the end).
TEST(ArgumentBounds, OversizedListsAndTextsAreRefusedBeforeAnyLock) {
  // Declared before the App, so the folder is removed after the App has gone.
  TempDir dir;
  auto app = App::create({nullptr, make_memory_secret_store()});
  ASSERT_TRUE(setup(*app, SetupOptions{dir.path() / "data"}).ok());
  // Only a reference to the App's registry. The holder thread uses it to reach the same mutexes
  // that the real bodies would lock.
  StateRegistry& states = app->states();

  // Makes n equal texts of the given size, so one helper serves both limits: many short entries
  // for the count, or a few long ones for the length.
  auto names = [](size_t n, size_t bytes) {
    json out = json::array();
    for (size_t i = 0; i < n; ++i) out.push_back(std::string(bytes, 'n'));
    return out;
  };
  // Records shaped like blocked songs, with an id, an artist and a title. Only the title's length
  // varies, so a refusal for length must name the title field.
  auto blocked = [](size_t n, size_t title_bytes) {
    json out = json::array();
    for (size_t i = 0; i < n; ++i)
      out.push_back({{"id", static_cast<int64_t>(i)}, {"artist", "A"}, {"title", std::string(title_bytes, 't')}});
    return out;
  };
  // Pairs with a one-letter artist and a title of the given size. Either the number of pairs or
  // the title is over the limit, not both.
  auto pairs = [](size_t n, size_t bytes) {
    json out = json::array();
    for (size_t i = 0; i < n; ++i) out.push_back(json::array({"A", std::string(bytes, 't')}));
    return out;
  };
  // Upload records with just a path, enough to form a valid element, so that the count is what
  // gets refused.
  auto uploads = [](size_t n) {
    json out = json::array();
    for (size_t i = 0; i < n; ++i) out.push_back({{"path", "/m/song.mp3"}});
    return out;
  };
  // 10 << 20 is 10485760 bytes, the number that the messages below quote.
  const std::string ten_mb(10 << 20, 'x');
  struct Case {
    const char* command;
    json args;
    // Begins with the element, field or key at fault where there is one, and ends with the limit,
    // so a changed limit fails here as well as a missing one.
    std::string reason;  // the decoder's reason, after the "invalid args" prefix
  };
  // Many values are just one past their limit, such as 513 bytes against 512, 1025 against 1024,
  // or 10001 entries against 10000, which pins the limit from above. The shifted sizes work out as
  // 9 << 20 = 9437184 against 8388608, and 2 << 20 = 2097152 against 1048576. The other arguments
  // of each call are valid, so the reason given can only concern the oversized one.
  const Case cases[] = {
      // Texts: a name, song metadata, a path, a setting, a record's field.
      {"add_singer", {{"name", ten_mb}}, "too long: 10485760 bytes, expected a name of at most 512 bytes"},
      {"ban_singer", {{"name", std::string(513, 'b')}}, "too long: 513 bytes, expected a name of at most 512 bytes"},
      {"update_song_metadata_cmd",
       {{"songId", 1}, {"artist", std::string(1025, 'a')}, {"title", "T"}, {"manufacturerCode", "SC"}},
       "too long: 1025 bytes, expected a song's artist, title or code of at most 1024 bytes"},
      {"dj_set_output_device", {{"device", std::string(600, 'd')}},
       "too long: 600 bytes, expected a name of at most 512 bytes"},
      {"audio_play_file", {{"filePath", std::string(5000, 'p')}},
       "too long: 5000 bytes, expected a path of at most 4096 bytes"},
      {"set_app_setting", {{"key", "library_path"}, {"value", std::string(70000, 'v')}},
       "too long: 70000 bytes, expected a setting's value of at most 65536 bytes"},
      {"dj_save_playlist_as", {{"deck", 0}, {"name", ten_mb}},
       "too long: 10485760 bytes, expected a name of at most 512 bytes"},
      {"set_show_config",
       {{"config",
         {{"on_deck_message", std::string(5000, 'm')}, {"tip_venmo", ""}, {"tip_paypal", ""}, {"tip_cashapp", ""},
          {"tip_custom_url", ""}, {"tip_custom_label", ""}}}},
       "field `on_deck_message`: too long: 5000 bytes, expected a message of at most 4096 bytes"},
      // Lists of texts: the count first, then each element.
      {"set_reserved_names", {{"names", names(10001, 1)}, {"active", "KJ"}},
       "too many entries: 10001, expected at most 10000 names"},
      {"set_reserved_names", {{"names", json::array({"KJ", ten_mb})}, {"active", "KJ"}},
       "element 1: too long: 10485760 bytes, expected a name of at most 512 bytes"},
      {"add_group_song_request_by_names",
       {{"singerNames", names(257, 3)}, {"songFilepath", "a.zip"}, {"songTitle", "T"}, {"songArtist", "A"}},
       "too many entries: 257, expected at most 256 singers"},
      // Lists of numbers.
      {"replace_local_blocked_song_ids", {{"songIds", json(std::vector<int64_t>(10001, 7))}},
       "too many entries: 10001, expected at most 10000 songs"},
      {"remove_songs_from_catalog_cmd", {{"songIds", json(std::vector<int64_t>(1000001, 7))}},
       "too many entries: 1000001, expected at most 1000000 songs"},
      // Pairs, named numbers and maps.
      {"resolve_song_ids_by_meta", {{"pairs", pairs(10001, 1)}},
       "too many entries: 10001, expected at most 10000 artist and title pairs"},
      {"resolve_songs_by_meta", {{"pairs", pairs(1, 2000)}},
       "element 0: too long: 2000 bytes, expected a song's artist or title of at most 1024 bytes"},
      {"set_manufacturer_prefs_cmd", {{"prefs", json(std::vector<std::pair<std::string, int64_t>>(1001, {"SC", 1}))}},
       "too many entries: 1001, expected at most 1000 manufacturers"},
      {"set_reserved_names", {{"names", {"KJ"}}, {"active", "KJ"}, {"linked", {{std::string(600, 'k'), "acct"}}}},
       "a key of 600 bytes: too long, expected at most 512 bytes"},
      {"backup_data", {{"destDir", dir.path().string()}, {"frontendPreferences", {{"app-theme", std::string(9 << 20, 'p')}}}},
       "key `app-theme`: too long: 9437184 bytes, expected a preference's value of at most 8388608 bytes"},
      // JSON values by their size.
      {"qb_cloud_call", {{"path", "/api/x"}, {"body", {{"text", std::string(2 << 20, 'j')}}}},
       "too large, expected a request body of at most 1048576 bytes"},
      {"sync_pending_requests", {{"requests", json(std::vector<json>(1001, json::object()))}},
       "too many entries: 1001, expected at most 1000 requests"},
      // Lists of records, and a record's field inside one.
      {"cache_gig_blocklist", {{"entries", blocked(10001, 1)}},
       "too many entries: 10001, expected at most 10000 blocked songs"},
      {"cache_gig_blocklist", {{"entries", blocked(2, 2000)}},
       "element 0: field `title`: too long: 2000 bytes, expected a song's artist, title or code of at most 1024 bytes"},
      {"qb_queue_add", {{"items", uploads(1001)}}, "too many entries: 1001, expected at most 1000 songs to upload"},
  };

  // Every lock a body of these commands could reach first, held by another thread.
  std::promise<void> release;
  // Two promises order the threads: holding tells the test that the locks are taken, and release
  // tells the holder to let them go. No call may start before the first is set, or it could slip
  // past a lock not yet held.
  std::promise<void> holding;
  std::thread holder([&] {
    // scoped_lock takes all the mutexes together with a deadlock-avoiding order, so the App's own
    // threads can't deadlock with it while it is acquiring them. They stay locked until the lambda
    // ends.
    std::scoped_lock locks(states.get<LineShowState>()->mutex, states.get<SongFilesState>()->mutex,
                           states.get<DbState>()->mutex(), states.get<LibraryWatcherState>()->mutex,
                           states.get<LocalServerState>()->mutex, states.get<ActiveGigState>()->mutex,
                           states.get<ReservedNames>()->mutex, states.get<QbQueueState>()->queue_mutex,
                           states.get<PendingRequestsState>()->mutex);
    // Set only once the line above has returned, so the waiting test knows that all the locks are
    // held.
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  std::vector<std::string> stuck;
  for (const Case& c : cases) {
    auto answered = std::async(std::launch::async, [&] { return call(*app, c.command, c.args); });
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      stuck.push_back(c.command);
      continue;
    }
    Answer a = answered.get();
    EXPECT_FALSE(a.ok) << c.command;
    // Looks for the text after the argument's name, since the cases don't record which key is
    // refused. The failure message shows at most 300 bytes of the error.
    EXPECT_NE(a.error().find(fmt::format("for command `{}`: {}", c.command, c.reason)), std::string::npos)
        << c.command << ": " << a.error().substr(0, 300);
  }
  // This has to precede the join, because the holder keeps waiting, with its locks, until the
  // promise is set.
  release.set_value();
  holder.join();
  EXPECT_TRUE(stuck.empty()) << "waited for a lock: " << ::testing::PrintToString(stuck);
}

// At the bound itself a value is taken whole, and the body stores it as given.
TEST(ArgumentBounds, AValueAtTheBoundIsTaken) {
  TempDir dir;
  auto app = App::create({nullptr, make_memory_secret_store()});
  ASSERT_TRUE(setup(*app, SetupOptions{dir.path() / "data"}).ok());
  const std::string longest(512, 'N');
  // Goes through the real body and into the data folder. The list is then read back with a second
  // command, so the comparison covers what was stored and not just what the first call accepted.
  Answer added = call(*app, "add_singer", {{"name", longest}});
  ASSERT_TRUE(added.ok) << added.error();
  Answer singers = call(*app, "get_singers");
  ASSERT_TRUE(singers.ok);
  // The data folder is new, so the singer just added must be the only one. Asserting the size also
  // guards the [0] below.
  ASSERT_EQ(singers.value().size(), 1u);
  EXPECT_EQ(singers.value()[0]["name"], longest);
}

}  // namespace
}  // namespace tunevane::app
