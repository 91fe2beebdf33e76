#include "host-app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
  void SetUp() override {
    app_ = App::create({nullptr, make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_.path() / "data"}).ok());
    auto echo = [this](std::initializer_list<const char*> keys) {
      return [this, keys = std::vector<const char*>(keys)](CommandCall& c) -> Outcome {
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
    bodies.set_now("get_join_policy", [](CommandCall&) -> Outcome { return json(std::string("bad \xff text")); });
  }

  // A decoded argument back as JSON ("absent" for a left-out optional one).
  static json arg_json(CommandCall& c, const char* key) {
    const CommandSpec& spec = c.spec();
    for (const Param& p : spec.params) {
      if (p.key != key || p.kind != ParamKind::Argument) continue;
      if (!c.has_arg(key)) return "absent";
      switch (p.type) {
        case ArgType::String: return c.arg<std::string>(key);
        case ArgType::Bool: return c.arg<bool>(key);
        case ArgType::U8: return c.arg<uint8_t>(key);
        case ArgType::U32: return c.arg<uint32_t>(key);
        case ArgType::U64: return c.arg<uint64_t>(key);
        case ArgType::F32: return c.arg<float>(key);
        case ArgType::StringList: return c.arg<std::vector<std::string>>(key);
        case ArgType::I64List: return c.arg<std::vector<int64_t>>(key);
        case ArgType::StringPairList: return c.arg<std::vector<std::pair<std::string, std::string>>>(key);
        case ArgType::StringMap: return c.arg<std::map<std::string, std::string>>(key);
        case ArgType::Record:
        case ArgType::RecordList: return c.arg<json>(key);
        default: return "unhandled";
      }
    }
    return "not a parameter";
  }

  TempDir dir_;
  std::shared_ptr<App> app_;
  std::atomic<int> body_runs_{0};
};

TEST_F(DispatcherTest, RefusedNamesAreReleasedUnanswered) {
  for (const char* name : {"get_singers ", "Get_singers", "get_singer", "nope", "abcdefghijklmnopqrstuvwxyz01", ""}) {
    auto pending = start_call(*app_, name, json::object());
    Answer a = pending.now();
    EXPECT_FALSE(a.handled) << name;
    EXPECT_EQ(a.answers, 0) << name;
  }
  EXPECT_EQ(command_not_found_text("get_singers "), "Command get_singers  not found");
}

TEST_F(DispatcherTest, DecodingFailuresAndSuccessesAnswerTheirExactTexts) {
  struct Case {
    const char* command;
    json args;
    bool ok;
    std::string expected;  // the JSON text of a value, or the error text
  };
  const std::string ss = "{\"kj_name\":\"K\",\"max_singers\":9,\"on_deck_message\":\"m\",\"tip_venmo\":\"v\","
                         "\"tip_paypal\":\"p\",\"tip_cashapp\":\"c\",\"tip_custom_url\":\"u\"";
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
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    int runs_before = body_runs_;
    Answer a = call(*app_, c.command, c.args);
    ASSERT_TRUE(a.handled);
    ASSERT_EQ(a.answers, 1);
    EXPECT_EQ(a.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(a.json_text, c.expected);
    } else {
      EXPECT_EQ(a.error(), c.expected);
      EXPECT_EQ(body_runs_, runs_before) << "the body must not run after a decoding failure";
    }
  }
}

TEST_F(DispatcherTest, RawBytesWhereAValueIsExpected) {
  for (const char* command : {"add_singer", "set_duplicate_policy"}) {
    Answer a = start_call(*app_, command, RawBytes{1, 2, 3}).wait();
    std::string key = command == std::string("add_singer") ? "name" : "mode";
    EXPECT_EQ(a.error(), "invalid args `" + key + "` for command `" + command + "`: command " + command +
                             " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  // A command with only states accepts a raw body: it has no key to look for.
  Answer note = start_call(*app_, "take_session_recovery_note", RawBytes{1}).wait();
  EXPECT_TRUE(note.ok);
  EXPECT_EQ(note.json_text, "null");
}

TEST(DispatcherStates, AnUnregisteredStateStopsTheCall) {
  auto app = App::create({nullptr, make_memory_secret_store()});
  Answer a = call(*app, "add_singer", {{"name", "Ann"}});
  EXPECT_EQ(a.error(),
            "state not managed for field `state` on command `add_singer`. You must register the state before using "
            "this command");
  // The first missing state is named, states before arguments.
  Answer b = call(*app, "get_app_setting", json::object());
  EXPECT_EQ(b.error().find("state not managed for field `dbState` on command `get_app_setting`."), 0u) << b.error();
}

TEST(Responder, AnswersOnce) {
  int calls = 0;
  std::string got;
  Responder r(WebViewRef{"main", nullptr}, "x", 7, 8,
              [&](const WebViewRef& view, std::string_view command, InvokeResponse response, uint32_t cb, uint32_t err) {
                ++calls;
                got = view.window_label + " " + std::string(command) + " " + response.json_text() + " " +
                      std::to_string(cb) + " " + std::to_string(err);
              });
  Responder copy = r;  // copies share the one reply slot
  answer_value(copy, json{{"a", 1}});
  answer_error(r, "late");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "main x {\"a\":1} 7 8");
  EXPECT_TRUE(r.answered());
}

}  // namespace
}  // namespace tunevane::app
