// The session file as a whole: its exact bytes for a fresh and for a full show, reading
// back what was written, the writer's conventions, and how the top level is read.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "host-app/persistence/session_codec.hpp"
#include "session_test_support.hpp"
#include "test_paths.h"

namespace tunevane::app::persistence {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::rich_session;

// Compares with the golden file; on a difference the actual text is written beside it.
void expect_golden(const std::string& actual, const std::string& name) {
  const fs::path golden = fs::path(TUNEVANE_TEST_DATA_DIR) / name;
  const std::string expected = read_file(golden);
  if (actual != expected) {
    // `concat` adds the suffix to the file name itself, giving `fresh_session_state.json.actual`;
    // the `/` operator would name a child of the golden file. It also changes the path in place,
    // so it runs on a copy of the const `golden`.
    testing::write_file(fs::path(golden).concat(".actual"), actual);
    ADD_FAILURE() << name << " differs; the actual text is in " << golden.string() << ".actual";
  }
}

TEST(SessionFile, FreshShowWritesTheGoldenFile) {
  const std::string text = encode_session(PersistedShowState{});
  expect_golden(text, "fresh_session_state.json");
  // One space, newline or tab anywhere in the text fails this. `expect_golden` reports a
  // difference without ending the test, so the check still runs when the golden file does not
  // match.
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << "compact, no line break at the end";
}

TEST(SessionFile, FullShowWritesTheGoldenFileAndReadsBackToTheSameShow) {
  const PersistedShowState written = rich_session();
  const std::string text = encode_session(written);
  expect_golden(text, "full_session_state.json");

  Result<PersistedShowState> read = decode_session(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->schema_version, 3u);
  // Only the copy is cleared. `written` has to stay as it was, because it is encoded a second time
  // at the end of the test.
  rotation::LineShow expected_show = written.show;
  expected_show.always_hidden_avatar_accounts.clear();  // never stored
  EXPECT_EQ(read->show, expected_show);
  EXPECT_EQ(read->song_files, written.song_files);
  EXPECT_EQ(read->pending_requests, written.pending_requests);
  EXPECT_EQ(read->deck_paths, written.deck_paths);
  EXPECT_EQ(read->resumable_turn, written.resumable_turn);
  EXPECT_EQ(read->request_files, written.request_files);
  ASSERT_TRUE(read->active_gig.has_value());
  EXPECT_EQ(read->active_gig->gig_label, "Rusty Nail, Friday");
  // Covers what the field-by-field checks above pass over: anything the writer puts in the file
  // but the reader loses or alters shows up here as a difference in bytes.
  EXPECT_EQ(encode_session(*read), text) << "read then write gives the same bytes";
  // Encodes the same object twice, so output that depended on an earlier call would be noticed.
  EXPECT_EQ(encode_session(written), text) << "an unchanged show encodes to the same bytes";
}

TEST(SessionFile, WriterEscapesAndNumberForms) {
  PersistedShowState s;
  // A hex escape takes as many hex digits as follow it. The space after `\x7f` therefore matters:
  // without it the `ca` of `caf` would become part of the escape. The last bytes are UTF-8
  // sequences of two and four bytes.
  s.show.kj_name = "line\nbreak\ttab\"quote\\ \x01 / \x7f caf\xC3\xA9 \xF0\x9F\x8E\xA4";
  s.resumable_turn = ResumableTurn{{}, "t", "a", false, 3.0, 0.1f, 1.25f};
  const std::string text = encode_session(s);
  EXPECT_NE(text.find(R"("kj_name":"line\nbreak\ttab\"quote\\ \u0001 / )" "\x7f caf\xC3\xA9 \xF0\x9F\x8E\xA4\""),
            std::string::npos)
      << text;
  // A whole number keeps its `.0`, and a float is written with the digits a float needs. Widened
  // to double first, 0.1f would come out as 0.10000000149011612.
  EXPECT_NE(text.find(R"("position_secs":3.0,"pitch":0.1,"tempo":1.25})"), std::string::npos) << text;
}

// What the writer writes, the reader reads: a player that reports no finite position,
// pitch or tempo still leaves a file the next start can restore.
TEST(SessionFile, NonFiniteTurnValuesAreWrittenAsReadableStartValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  PersistedShowState s;
  // JSON has no form for NaN or infinity. Each of the three numbers gets one here, so each must
  // fall back to its own start value: 0 for position and pitch, but 1 for tempo.
  s.resumable_turn = ResumableTurn{{"Ann"}, "t", "a", true, nan, -inf, std::nanf("")};
  Result<PersistedShowState> back = decode_session(encode_session(s));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->resumable_turn.has_value());
  EXPECT_EQ(back->resumable_turn->position_secs, 0.0);
  EXPECT_EQ(back->resumable_turn->pitch, 0.0f);
  EXPECT_EQ(back->resumable_turn->tempo, 1.0f);
  // `s` still holds the NaN and infinite values at this point, so the text shows that the writer
  // replaces them and the reader has nothing to repair.
  EXPECT_EQ(serialize_resumable_turn(*s.resumable_turn),
            R"({"singer_names":["Ann"],"song_title":"t","song_artist":"a","has_file":true,"position_secs":0.0,)"
            R"("pitch":0.0,"tempo":1.0})");
}

TEST(SessionFile, FloatsReadBackExactly) {
  // The values sit at the edges of the format: 0.1 has no exact binary form, 3.4028235e38 is the
  // largest finite float, 1e-45 rounds to the smallest one above zero, and 7 is a whole number in
  // a floating-point field.
  for (float pitch : {0.1f, -11.999999f, 3.4028235e38f, 1e-45f, 7.0f}) {
    PersistedShowState s;
    // One third is given once as a double and once as a float, so a writer that used float digits
    // for the position would lose precision and fail the exact comparison below.
    s.resumable_turn = ResumableTurn{{}, "", "", false, 1.0 / 3.0, pitch, 1.0f / 3.0f};
    Result<PersistedShowState> back = decode_session(encode_session(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->resumable_turn->pitch, pitch);
    EXPECT_EQ(back->resumable_turn->tempo, 1.0f / 3.0f);
    EXPECT_EQ(back->resumable_turn->position_secs, 1.0 / 3.0);
  }
}

// A minimal show object, for the top-level cases.
const std::string kShow =
    R"({"line":{"slots":[]},"performed_log":{"entries":[]},"duplicate_policy":{"mode":"off"}})";

struct TopCase {
  std::string text;
  std::string expect;  // "" reads; otherwise a part of the refusal
};

TEST(SessionFile, TopLevelReading) {
  // A record may be an object, with keys in any order and unknown ones ignored, or an array read
  // by position. An array may stop early once the show is there: `[3,show]` reads, `[3]` does not,
  // and ten elements are one too many. The columns count from 1: `{}` has two characters, so
  // column 3 is just past its end, and column 21 is the opening quote of the second
  // `schema_version`. 4294967296 is 2^32, one above the largest u32.
  const TopCase cases[] = {
      {R"({"schema_version":3,"show":)" + kShow + "}", ""},
      {R"({"show":)" + kShow + R"(,"schema_version":2,"future_key":{"x":[1,2]}})", ""},
      {"[3," + kShow + "]", ""},
      {"[3," + kShow + R"(,{},[],[null,"/d"],null])", ""},
      {"[3]", "invalid length 1, expected struct PersistedShowState with 9 elements"},
      {"[3," + kShow + ",{},[],[null,null],null,{},null,null,1]", "invalid length 10"},
      {R"({"show":)" + kShow + R"(,"active_gig":{"gig_id":"g1"}})", "missing field `gig_label`"},
      {R"({"show":)" + kShow + R"(,"request_files":[]})", "invalid type: sequence, expected a map"},
      {"{}", "missing field `show` at line 1 column 3"},
      {R"({"schema_version":3,"schema_version":3,"show":)" + kShow + "}", "duplicate field `schema_version` at line 1 column 21"},
      {R"({"show":)" + kShow + R"(,"song_files":null})", "invalid type: null, expected a map"},
      {R"({"show":)" + kShow + R"(,"pending_requests":{}})", "invalid type: map, expected a sequence"},
      {R"({"show":)" + kShow + R"(,"deck_paths":null})", "invalid type: null, expected an array of the two decks' paths"},
      {R"({"show":)" + kShow + R"(,"deck_paths":["/a"]})", "invalid length 1, expected an array of 2 elements"},
      {R"({"show":)" + kShow + R"(,"deck_paths":[1,null]})", "invalid type: integer `1`, expected a string"},
      {R"({"show":)" + kShow + R"(,"resumable_turn":{"singer_names":[]}})", "missing field `song_title`"},
      {R"({"show":)" + kShow + R"(,"song_files":{"x":["p","t"]}})",
       "invalid length 2, expected struct SongFileInfo with 3 elements"},
      {R"({"show":)" + kShow + R"(,"song_files":{"x":{"filepath":"p","title":"t"}}})", "missing field `artist`"},
      {R"({"schema_version":-1,"show":)" + kShow + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":1.5,"show":)" + kShow + "}", "invalid type: floating point `1.5`, expected u32"},
      {R"({"schema_version":"3","show":)" + kShow + "}", "invalid type: string \"3\", expected u32"},
      {R"({"schema_version":4294967296,"show":)" + kShow + "}", "invalid value: integer `4294967296`, expected u32"},
      {"null", "invalid type: null, expected struct PersistedShowState"},
  };
  for (const TopCase& c : cases) {
    Result<PersistedShowState> r = decode_session(c.text);
    if (c.expect.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n  " << (r.ok() ? "" : r.error());
    } else {
      // The next line reads the error, which needs a refused result, so an accepted text ends the
      // whole test here and the remaining cases do not run. The check on the accepting side lets
      // the loop go on.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.text << "\n  got: " << r.error();
    }
  }
}

TEST(SessionFile, TopLevelDefaultsAndTheRecordsBesideTheShow) {
  Result<PersistedShowState> bare = decode_session(R"({"show":)" + kShow + "}");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->schema_version, 1u) << "a file that does not say its version is of the first one";
  EXPECT_TRUE(bare->song_files.empty());
  EXPECT_TRUE(bare->pending_requests.empty());
  EXPECT_EQ(bare->deck_paths, (DeckPaths{}));
  EXPECT_FALSE(bare->resumable_turn.has_value());
  EXPECT_TRUE(bare->request_files.empty()) << "files of older builds keep no file per request";

  // Mixes both record forms: `s1` comes first as an array in the order file, title, artist, then
  // as an object with its keys in another order and an unknown one. The turn is an array whose
  // position and pitch are written as integers.
  Result<PersistedShowState> full = decode_session(
      R"({"show":)" + kShow +
      R"(,"song_files":{"s1":["a.zip","T","A"],"s1":{"artist":"B","title":"U","filepath":"b.zip","x":1}},)"
      R"("pending_requests":[1,"two",null,{"z":1,"a":{"k":[true]},"z":2}],"deck_paths":[null,"/d2"],)"
      R"("resumable_turn":[["Ann","Bo"],"T","A",true,12,-2,1.5]})");
  ASSERT_TRUE(full.ok()) << full.error();
  ASSERT_EQ(full->song_files.size(), 1u);
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(full->song_files.at("s1"), (SongFileInfo{"b.zip", "U", "B"})) << "the later entry of a song id stands";
  // Pending requests may be any JSON value and keep their order in the list. Inside an object the
  // keys come out sorted and the last value of a repeated key stands, so `z` 1, `a`, `z` 2 is
  // written as `a`, then `z` 2.
  EXPECT_EQ(write_json(nlohmann::json(full->pending_requests)), R"([1,"two",null,{"a":{"k":[true]},"z":2}])");
  EXPECT_EQ(full->deck_paths, (DeckPaths{std::nullopt, std::string("/d2")}));
  EXPECT_EQ(full->resumable_turn, (ResumableTurn{{"Ann", "Bo"}, "T", "A", true, 12.0, -2.0f, 1.5f}));
}

TEST(SessionFile, ResumableTurnAndSongFileReadersRefuseWhatIsIncomplete) {
  // Empty names and strings are accepted, as are whole numbers without a decimal point; what
  // counts is that all seven fields are present with the right types.
  EXPECT_TRUE(deserialize_resumable_turn(R"({"singer_names":[],"song_title":"","song_artist":"","has_file":false,)"
                                         R"("position_secs":0,"pitch":0,"tempo":1})")
                  .ok());
  // In turn: no tempo, a null position, an array of six elements instead of seven, and a full
  // array with the number 0 where `has_file` needs a boolean.
  for (const char* bad : {R"({"singer_names":[],"song_title":"","song_artist":"","has_file":false,"position_secs":0,"pitch":0})",
                          R"({"singer_names":[],"song_title":"","song_artist":"","has_file":false,"position_secs":null,"pitch":0,"tempo":1})",
                          R"([[],"","",false,0,0])", R"([[],"","",0,0,0,1])"})
    EXPECT_FALSE(deserialize_resumable_turn(bad).ok()) << bad;
  EXPECT_TRUE(deserialize_song_files("{}").ok());
  EXPECT_FALSE(deserialize_song_files("null").ok());
  // A field repeated within one song record is refused, unlike a repeated song id, where the later
  // entry replaces the earlier.
  EXPECT_FALSE(deserialize_song_files(R"({"x":{"filepath":"p","title":"t","artist":"a","title":"u"}})").ok());
}

TEST(SessionFile, DepthIsLimitedAnywhereInTheFile) {
  // `depth` counts the pending list itself, so 1 gives `[]` and 3 gives `[[[]]]`.
  auto with_pending = [](size_t depth) {
    return R"({"schema_version":3,"show":)" + kShow + R"(,"pending_requests":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The top-level object is the first level and the pending list the second.
  EXPECT_TRUE(decode_session(with_pending(126)).ok());
  Result<PersistedShowState> deep = decode_session(with_pending(127));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("nesting too deep"), std::string::npos) << deep.error();
}

// The break set goes with the show only while there is one, so a show without break
// music keeps the bytes older builds wrote (the fresh golden file above).
TEST(SessionFile, TheBreakSetAndItsPlaceAreKeptWithTheShow) {
  PersistedShowState s;
  s.break_music = SavedBreakMusic{true, {"/b/Ann - One.wav", "/b/Bob - Two.wav"}, {"/b/Cat - Zero.wav"}, 12.5};
  const std::string text = encode_session(s);
  EXPECT_NE(text.find(R"("break_music":{"playing":true,"tracks":["/b/Ann - One.wav","/b/Bob - Two.wav"],)"
                      R"("played":["/b/Cat - Zero.wav"],"position_secs":12.5})"),
            std::string::npos)
      << text;
  Result<PersistedShowState> read = decode_session(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->break_music, s.break_music);

  struct Case {
    std::string record;
    std::optional<SavedBreakMusic> expect;
    std::string error;
  };
  // Fields left out take their defaults: not playing, nothing played, position 0. A wrong type
  // refuses the whole file, as with 1 for the boolean `playing`, whereas a negative position is
  // read as 0.
  const Case cases[] = {
      {"null", std::nullopt, ""},
      {R"({"tracks":["/b/a.wav"]})", SavedBreakMusic{false, {"/b/a.wav"}, {}, 0}, ""},
      // A place that cannot be one plays the track from its start.
      {R"({"tracks":["/b/a.wav"],"position_secs":-4})", SavedBreakMusic{false, {"/b/a.wav"}, {}, 0}, ""},
      {R"({"tracks":"/b/a.wav"})", std::nullopt, "invalid type: string"},
      {R"({"playing":1})", std::nullopt, "invalid type: integer"},
  };
  for (const Case& c : cases) {
    Result<PersistedShowState> r = decode_session(R"({"show":)" + kShow + R"(,"break_music":)" + c.record + "}");
    // The error text decides which kind of case this is. An empty `expect` cannot, since a null
    // record reads well and also gives no break set.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.record;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.record << "\n  got: " << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.record << "\n  " << r.error();
    EXPECT_EQ(r->break_music, c.expect) << c.record;
  }
}

}  // namespace
}  // namespace tunevane::app::persistence
