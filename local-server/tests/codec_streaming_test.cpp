// The streaming reader, and the quick reader before it, against the reader that builds a
// whole JSON tree first: the same message or the same refusal, text for text, for the fuzz
// corpus and every small change to it, for the frames where reading on the fly could
// change which fault is named, and for the edges of what the quick reader takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec_test_support.hpp"
#include "test_paths.h"

namespace tunevane::protocol {
namespace {

using namespace codec_test;  // NOLINT: the test helpers

constexpr Family kFamilies[] = {Family::kHost, Family::kServerToHost, Family::kSinger, Family::kServerToSinger};

std::vector<std::string> corpus() {
  std::vector<std::string> texts;
  // The module's data folder need not exist, so the way up is taken by name.
  std::filesystem::path root = std::filesystem::path(TUNEVANE_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(root / "fuzz" / "corpus" / "codec")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    texts.push_back(text.str());
  }
  return texts;
}

// Each corpus frame as it is, cut short at every byte, without each byte, with each byte
// doubled, and with each byte replaced by one that matters to the grammar or the codec.
TEST(CodecStreaming, AgreesWithTheTreeReaderOnTheCorpusAndEveryOneByteChange) {
  const std::string replacements[] = {"\"", ",", ":", "{", "}", "[", "]", "0", "-", "9", ".", "e",
                                      "n", "t", " ", "\\", "\xff", std::string(1, '\0')};
  std::vector<std::string> texts = corpus();
  ASSERT_GE(texts.size(), 10u);
  size_t read = 0;
  for (const std::string& text : texts) {
    std::vector<std::string> variants = {text};
    for (size_t i = 0; i < text.size(); ++i) {
      variants.push_back(text.substr(0, i));
      variants.push_back(text.substr(0, i) + text.substr(i + 1));
      variants.push_back(text.substr(0, i + 1) + text.substr(i));
      for (const auto& r : replacements) variants.push_back(text.substr(0, i) + r + text.substr(i + 1));
    }
    for (const std::string& v : variants)
      for (Family family : kFamilies) {
        Agreement got = compare_readers(family, v);
        if (!got.same) return;  // one report is enough to go on
        if (std::holds_alternative<AnyMessage>(got.streamed)) ++read;
      }
  }
  // The changes reach the typed fields, not only the grammar.
  EXPECT_GT(read, texts.size());
}

// Faults whose order the streaming reader must keep: a fault of the text anywhere beats a
// typed fault before it; an array record with too many elements beats what is wrong inside
// it but not a fault before it; a wrong tag stops the reading at once.
TEST(CodecStreaming, NamesTheFaultTheTreeReaderNames) {
  struct Case {
    Family family;
    std::string text;
    std::string error;
  };
  std::string many_keys = R"({"type":"singer_paused","name":"Ann")";
  for (int i = 0; i < 40; ++i) many_keys += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  std::string many_nested = R"({"type":"singer_paused","name":"Ann","x":{)";
  for (int i = 0; i < 40; ++i) many_nested += "\"k" + std::to_string(i) + "\":[],";
  const Case cases[] = {
      // a typed fault waits for the end of the text
      {Family::kHost, R"({"type":"ban_singer","singer_name":5} x)", "trailing characters at line 1 column 39"},
      {Family::kHost, R"({"type":"ban_singer","singer_name":5,"singer_name":"A"})",
       R"(duplicate key "singer_name" at line 1 column 38)"},
      {Family::kHost, R"({"type":"ban_singer","singer_name":5,"x":{"a":1,"a":2}})", R"(duplicate key "a" at line 1 column 49)"},
      {Family::kHost, "{\"type\":\"ban_singer\",\"singer_name\":5,\"x\":\"\xff\"}", "invalid UTF-8 at line 1 column 43"},
      {Family::kHost, R"({"type":"ban_singer","singer_name":5,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "nesting too deep: more than 127 levels at line 1 column 168"},
      {Family::kHost, R"({"type":"ban_singer","singer_name":5)", "EOF while parsing an object at line 1 column 37"},
      {Family::kHost, R"({"type":"ban_singer","singer_name":5,"type":"ban_singer"})", R"(duplicate key "type" at line 1 column 38)"},
      {Family::kHost, R"({"type":"rotation_update","line":[{"is_group":1}],"is_playing":false,"line":[]})",
       R"(duplicate key "line" at line 1 column 70)"},
      // the first typed fault in reading order is the one named
      {Family::kHost, R"({"type":"request_confirmed","singer_name":5})",
       R"(wrong type for "singer_name": expected a string, got an integer)"},
      {Family::kHost, R"({"type":"rotation_update","line":[{"is_group":false}],"is_playing":5})",
       R"(missing field "line[0].names")"},
      {Family::kHost, R"({"type":"rotation_update","is_playing":5,"line":[{"is_group":false}]})",
       R"(wrong type for "is_playing": expected a bool, got an integer)"},
      {Family::kHost, R"({"type":"rotation_update","line":[{"names":{"a":1},"is_group":false}],"is_playing":false})",
       R"(wrong type for "line[0].names": expected an array, got an object)"},
      {Family::kHost, R"({"type":"song_completed","singer_names":[["Ann"]]})",
       R"(wrong type for "singer_names[0]": expected a string, got an array)"},
      {Family::kHost, R"({"type":"remote_add_song","singer_name":"A","song_id":[1],"artist":"A","title":"T"})",
       R"(wrong type for "song_id": expected an integer, got an array)"},
      // too many elements in an array record
      {Family::kServerToHost, R"(["singer_paused",5,"x"])", "too many elements: 2 fields given, at most 1"},
      {Family::kHost, R"(["set_banned_singers",[[5,null,null,"x"]]])", R"(too many elements in "banned[0]": 4 given, at most 3)"},
      {Family::kHost, R"(["library_results","r",[[1,"A","T",false,9]],0,1,false])",
       R"(too many elements in "songs[0]": 5 given, at most 4)"},
      {Family::kHost, R"(["library_results","r",[[1,"A","T",false,9]],0,1,false,7])",
       "too many elements: 6 fields given, at most 5"},
      {Family::kHost, R"(["library_results",5,[[1,"A","T",false,9]]])",
       R"(wrong type for "request_id": expected a string, got an integer)"},
      {Family::kHost, R"(["library_results","r",[[true,"A","T",false]],0])",
       R"(wrong type for "songs[0].id": expected an integer, got a bool)"},
      {Family::kHost, R"(["library_results","r",[["x"]]])", R"(wrong type for "songs[0].id": expected an integer, got a string)"},
      {Family::kHost, R"(["library_results","r",[[1]]])", R"(too few elements in "songs[0]": "artist" is required)"},
      // the tag
      {Family::kHost, R"({"type":{"a":1}})", R"(wrong type for "type": expected a string, got an object)"},
      {Family::kHost, R"({"type":{"a":1,"a":2}})", R"(duplicate key "a" at line 1 column 16)"},
      {Family::kHost, R"([["remote_play"]])", R"(wrong type for "type": expected a string, got an array)"},
      {Family::kHost, R"({"type":[1,)", "EOF while parsing a value at line 1 column 12"},
      {Family::kHost, R"(["nope",{"a":1,"a":2}])", R"(unknown tag "nope")"},
      {Family::kHost, R"({"type":null,"x":})", R"(wrong type for "type": expected a string, got null)"},
      {Family::kHost, "{}", R"(missing tag "type")"},
      {Family::kHost, "{} x", "trailing characters at line 1 column 4"},
      {Family::kHost, "[]", R"(missing tag "type")"},
      {Family::kHost, "5 x", "trailing characters at line 1 column 3"},
      {Family::kHost, "-1.5", "wrong type: expected an object or an array, got a float"},
      {Family::kHost, "null", "wrong type: expected an object or an array, got null"},
      // a tag after other members goes by the tree, with the same rules
      {Family::kServerToHost, R"({"name":"Ann","type":"singer_paused","type":"x"})", R"(duplicate key "type" at line 1 column 38)"},
      {Family::kServerToHost, R"({"name":5,"type":"nope"})", R"(unknown tag "nope")"},
      {Family::kServerToHost, R"({"name":5,"type":"singer_paused"})", R"(wrong type for "name": expected a string, got an integer)"},
      // repeated keys among many that no record knows
      {Family::kServerToHost, many_keys + R"(,"k39":0})", R"(duplicate key "k39" at line 1 column 378)"},
      {Family::kServerToHost, many_keys + R"(,"k3":0})", R"(duplicate key "k3" at line 1 column 378)"},
      {Family::kServerToHost, many_nested + R"("k2":[]}})", R"(duplicate key "k2" at line 1 column 393)"},
  };
  for (const auto& c : cases) {
    Decoded got = decode(c.family, c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << family_name(c.family) << " read " << c.text;
    EXPECT_EQ(std::get<std::string>(got), c.error) << family_name(c.family) << " " << c.text;
  }
  // Many unknown keys, none repeated, are passed over.
  EXPECT_TRUE(readers_agree(Family::kServerToHost, many_keys + "}"));
  EXPECT_TRUE(readers_agree(Family::kServerToHost, many_nested + R"("last":[]}})"));
  expect_reads(S2H::SingerPaused{"Ann"}, many_keys + "}");
}

// The quick reader takes the frames as the writers write them, white space between the
// tokens allowed, and gives every other form to the streaming reader: whichever reads a
// frame, the result is the tree reader's.
TEST(CodecStreaming, TheQuickReaderTakesTheWritersFormsAndHandsOnTheRest) {
  struct Case {
    Family family;
    std::string text;
    bool quick;
  };
  const std::string slot = R"({"names":["Ann"],"is_group":false,"paused":false,"band_name":null,)"
                           R"("night_applause":[0],"account_ids":[null],"wait_secs":0})";
  const Case cases[] = {
      {Family::kHost, R"({"type":"applause_total","count":4294967295})", true},
      {Family::kHost, " {\n\t\"type\" : \"applause_total\" ,\r\"count\" : 7 } \n", true},
      {Family::kHost, R"({"type":"applause_total","count":-0})", true},
      {Family::kHost, R"({"type":"library_results","request_id":"r","songs":[],"total_count":-9223372036854775808,)"
                      R"("page":0,"has_more":false})",
       true},
      {Family::kHost, R"({"type":"ban_singer","singer_name":"\"A\\n\/\b\f\n\r\t\u00e9 \u0041"})", false},
      {Family::kHost, R"({"type":"ban_singer","singer_name":"Zo\u00eb"})", false},
      {Family::kHost, "{\"type\":\"ban_singer\",\"singer_name\":\"Zo\xC3\xAB \xF0\x9F\x8E\xA4\"}", true},
      {Family::kHost, R"({"type":"rotation_update","line":[)" + slot + "," + slot + R"(],"is_playing":true})", true},
      // the defaulted fields left out, in their order
      {Family::kHost, R"({"type":"request_confirmed","singer_name":"Ann","slot":2})", true},
      // the fields in another order, a key no record knows, a key spelled with an escape
      {Family::kHost, R"({"type":"request_confirmed","slot":2,"singer_name":"Ann"})", false},
      {Family::kHost, R"({"type":"request_confirmed","singer_name":"Ann","later":[1,{}],"slot":2})", false},
      {Family::kHost, R"({"type":"request_confirmed","singer_\u006eame":"Ann","slot":2})", false},
      {Family::kHost, R"({"type":"applause_\u0074otal","count":1})", false},
      // other forms of the message and of its records
      {Family::kHost, R"(["applause_total",1])", false},
      {Family::kHost, R"({"count":1,"type":"applause_total"})", false},
      {Family::kHost, R"({"type":"set_banned_singers","banned":[["Ann",null,null]]})", false},
      // numbers: the integer fields take no float, nor one past their range
      {Family::kHost, R"({"type":"applause_total","count":4294967296})", false},
      {Family::kHost, R"({"type":"applause_total","count":-1})", false},
      {Family::kHost, R"({"type":"applause_total","count":1.0})", false},
      {Family::kHost, R"({"type":"applause_total","count":1e2})", false},
      {Family::kHost, R"({"type":"applause_total","count":01})", false},
      {Family::kHost, R"({"type":"applause_total","count":99999999999999999999})", false},
      {Family::kServerToSinger, R"({"type":"show_connected","show_name":"S","accepting_requests":true,)"
                                R"("venue_lat":-0,"venue_lng":18446744073709551616,"show_code":null})",
       true},
      {Family::kServerToSinger, R"({"type":"show_connected","show_name":"S","accepting_requests":true,)"
                                R"("venue_lat":-9223372036854775809,"venue_lng":1.5e-3,"show_code":"X"})",
       true},
      {Family::kServerToSinger, R"({"type":"show_connected","show_name":"S","accepting_requests":true,)"
                                R"("venue_lat":1e-400,"venue_lng":null,"show_code":null})",
       false},
      // faults: each is the streaming reader's to name
      {Family::kHost, R"({"type":"applause_total","count":1,"count":2})", false},
      {Family::kHost, R"({"type":"applause_total","count":1,"type":"applause_total"})", false},
      {Family::kHost, R"({"type":"applause_total"})", false},
      {Family::kHost, R"({"type":"applause_total","count":1,})", false},
      {Family::kHost, R"({"type":"applause_total","count":1} x)", false},
      {Family::kHost, R"({"type":"applause_total","count":true})", false},
      {Family::kHost, R"({"type":"ban_singer","singer_name":"A)" "\x01" R"("})", false},
      {Family::kHost, "{\"type\":\"ban_singer\",\"singer_name\":\"\xC3\"}", false},
      {Family::kHost, R"({"type":"nope","count":1})", false},
      {Family::kHost, R"({"type":"song_completed","singer_names":)" + std::string(200, '[') + std::string(200, ']') + "}",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quick_reads(c.family, c.text), c.quick) << family_name(c.family) << " " << c.text;
    readers_agree(c.family, c.text);
  }
}

}  // namespace
}  // namespace tunevane::protocol
