/*
 * Feeds short texts to read_json and checks what comes back: a document, or an error whose text
 * names the fault and often its line and column. Later tests hand such documents to the typed
 * accessors, so they lean on the number kinds that the reader chose for the text. JsonReadOptions
 * brings in a nesting limit and a callback that sees top-level items and can stop the read. The
 * tests share no state and can run in any order.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunevane {
namespace {

// A depth of 3 gives [[[]]], so the bracket that opens level n stands at column n; the limit test
// relies on this for the column it expects.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, AcceptsStrictJsonAndSurroundingWhitespace) {
  // The NUL in the last text is a six-character JSON escape, not a real zero byte, so a plain C
  // string carries it whole.
  for (const char* text : {"{}", "[]", " \t\r\n{\"a\":[1,-2,{\"b\":null}],\"c\":\"\\u00e9\\ud83d\\ude00\"} \t\r\n",
                           "true", "\"x\"", "-0", "\"\\u0000\""}) {
    auto doc = read_json(text);
    EXPECT_TRUE(doc.ok()) << text << ": " << (doc.ok() ? "" : doc.error());
  }
}

TEST(JsonReader, RefusesWhatStrictJsonForbids) {
  struct Case {
    // A std::string, not a C string, because some rows hold real NUL bytes: std::string("{}\0{}",
    // 5) keeps all five bytes, where a C string would end after the second.
    std::string text;
    std::string error;  // the start of the expected error text
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {" \n  ", "EOF while parsing a value at line 2 column 3"},
      {"\xEF\xBB\xBF{}", "byte-order mark at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1] \f", "trailing characters"},  // form feed is no JSON whitespace
      {"1 2", "trailing characters"},
      {"{\"a\":1,\n \"a\":2}", "duplicate key \"a\" at line 2 column 2"},
      {"{\"a\":null,\"a\":null}", "duplicate key \"a\""},
      {"[{\"x\":1,\"y\":{\"z\":1,\"z\":1}}]", "duplicate key \"z\""},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"{} /* note */", "trailing characters"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"", "control character"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
      {"\"\xC3\x28\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},
      {std::string("{}\0{}", 5), "trailing characters at line 1 column 3"},  // NUL is no white space
      {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
      {"01", "trailing characters at line 1 column 2"},  // a leading zero ends the number
      {"1e400", "number out of range"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"NaN", "expected value"},
      {"{\"a\"}", "expected `:` at line 1 column 5"},
      {"[", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto doc = read_json(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    // Only as many characters as the row gives are compared, so a row may leave out the position.
    // An error shorter than the row's text still fails, since substr then yields the whole shorter
    // string.
    EXPECT_EQ(doc.error().substr(0, c.error.size()), c.error) << c.text << " gave: " << doc.error();
  }
}

TEST(JsonReader, NestingLimitCountsTheTopLevel) {
  EXPECT_TRUE(read_json(nested_arrays(kJsonMaxDepth)).ok());
  auto too_deep = read_json(nested_arrays(kJsonMaxDepth + 1));
  ASSERT_FALSE(too_deep.ok());
  // The 128th opening bracket is the first one past the limit of 127, and it stands at column 128.
  EXPECT_EQ(too_deep.error(), "nesting too deep: more than 127 levels at line 1 column 128");

  // Objects and arrays count alike, and the limit holds deep inside any member.
  std::string mixed = "{\"a\":[1,{\"b\":" + nested_arrays(kJsonMaxDepth - 3) + "}]}";
  // The outer object, the array and the inner object take three levels, so 124 nested arrays bring
  // the total to exactly 127; the next text has 125 and reaches 128.
  EXPECT_TRUE(read_json(mixed).ok());
  std::string deeper = "{\"a\":[1,{\"b\":" + nested_arrays(kJsonMaxDepth - 2) + "}]}";
  EXPECT_FALSE(read_json(deeper).ok());

  JsonReadOptions two;
  two.max_depth = 2;
  // Siblings do not add up: [1] and {} both sit at level 2, and the number inside opens no level
  // of its own.
  EXPECT_TRUE(read_json("[[1],{}]", two).ok());
  EXPECT_FALSE(read_json("[[[]]]", two).ok());
  // A million open brackets stop at the limit rather than exhausting the stack.
  EXPECT_FALSE(read_json(std::string(1'000'000, '[')).ok());
}

TEST(JsonReader, KeepsIntegersAndFloatsApart) {
  struct Case {
    const char* text;
    JsonValue::value_t type;
  };
  using T = JsonValue::value_t;
  // The spelling decides first: a fraction or an exponent makes a float even when the value is
  // whole, as in 3.0 and 1e3. Without either, the size decides. 18446744073709551615 is the
  // largest unsigned 64-bit value and -9223372036854775808 the smallest signed one; one step
  // beyond either gives a float rather than an error.
  const Case cases[] = {
      {"3", T::number_unsigned},
      {"-3", T::number_integer},
      {"-0", T::number_unsigned},  // the integer zero, as 0 is
      {"3.0", T::number_float},
      {"1e3", T::number_float},
      {"1E+3", T::number_float},
      {"18446744073709551615", T::number_unsigned},
      {"18446744073709551616", T::number_float},
      {"-9223372036854775808", T::number_integer},
      {"-9223372036854775809", T::number_float},
      {"123456789012345678901234567890", T::number_float},
  };
  for (const auto& c : cases) {
    auto doc = read_json(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(doc->type(), c.type) << c.text;
  }
}

TEST(JsonReader, MembersKeepArrivalOrder) {
  // The keys are chosen so that sorting would show: in alphabetical order alpha would come first,
  // and b would come before y in the inner object.
  auto doc = read_json("{\"zeta\":1,\"alpha\":{\"y\":2,\"b\":3},\"mid\":[]}");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(doc->at("alpha").begin().key(), "y");
}

TEST(JsonReader, LargeObjectsStillFindRepeatedKeys) {
  std::string text = "{";
  // Each member ends in a comma, so the text stays open and either ending below can supply the
  // last member. With k0 to k4999 and "last" the good object has 5001 members.
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string good = text + "\"last\":0}";
  auto doc = read_json(good);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->size(), 5001u);
  EXPECT_EQ(doc->at("k4999"), 4999);
  auto repeated = read_json(text + "\"k17\":0}");
  ASSERT_FALSE(repeated.ok());
  // The column depends on the length of all the generated members, so the check stops just before
  // its number.
  EXPECT_TRUE(repeated.error().starts_with("duplicate key \"k17\" at line 1 column ")) << repeated.error();
}

TEST(JsonReader, TopLevelItemsAreSeenAsSoonAsTheyAreRead) {
  std::vector<std::string> seen;
  JsonReadOptions options;
  // The callback returns a Status: an empty one lets the read go on, an error ends it and becomes
  // the error of read_json. Items without a key, as in an array, are recorded under "#".
  options.on_top_level_item = [&](const JsonTopLevelItem& item) -> Status {
    seen.push_back((item.key ? *item.key : "#") + std::to_string(item.index) + "=" + item.value.dump());
    if (item.value == "stop") return make_error("refused early");
    return {};
  };
  ASSERT_TRUE(read_json("{\"a\":1,\"b\":{\"c\":[2]},\"\":null}", options).ok());
  // The member "c" inside "b" has no entry of its own: its value is seen only as part of the
  // finished "b".
  EXPECT_EQ(seen, (std::vector<std::string>{"a0=1", "b1={\"c\":[2]}", "2=null"}));

  // The callback writes to this same vector by reference, so entries of the object before must go
  // before the options are used again.
  seen.clear();
  ASSERT_TRUE(read_json("[\"x\",[1,2]]", options).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"#0=\"x\"", "#1=[1,2]"}));

  // The refusal wins over the broken text behind it: nothing after it is read.
  auto early = read_json("{\"type\":\"stop\",\"x\":[1,", options);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "refused early");
}

TEST(JsonReader, IntegerAccessorsCheckKindAndRange) {
  struct Case {
    const char* text;
    JsonConversion u8, u32, i64;
  };
  using C = JsonConversion;
  // Kind is judged before range. -9223372036854775809 has already been read as a float, so it is a
  // wrong type for all three targets, not out of range. 9223372036854775808 was kept as an
  // unsigned integer, so for int64_t it is out of range. A whole float such as 3.0 is not
  // converted.
  const Case cases[] = {
      {"0", C::kOk, C::kOk, C::kOk},
      {"-0", C::kOk, C::kOk, C::kOk},
      {"255", C::kOk, C::kOk, C::kOk},
      {"256", C::kOutOfRange, C::kOk, C::kOk},
      {"4294967295", C::kOutOfRange, C::kOk, C::kOk},
      {"4294967296", C::kOutOfRange, C::kOutOfRange, C::kOk},
      {"-1", C::kOutOfRange, C::kOutOfRange, C::kOk},
      {"9223372036854775807", C::kOutOfRange, C::kOutOfRange, C::kOk},
      {"9223372036854775808", C::kOutOfRange, C::kOutOfRange, C::kOutOfRange},
      {"-9223372036854775808", C::kOutOfRange, C::kOutOfRange, C::kOk},
      {"-9223372036854775809", C::kWrongType, C::kWrongType, C::kWrongType},
      {"3.0", C::kWrongType, C::kWrongType, C::kWrongType},
      {"1e3", C::kWrongType, C::kWrongType, C::kWrongType},
      {"true", C::kWrongType, C::kWrongType, C::kWrongType},
      {"\"3\"", C::kWrongType, C::kWrongType, C::kWrongType},
      {"null", C::kWrongType, C::kWrongType, C::kWrongType},
  };
  for (const auto& c : cases) {
    auto doc = read_json(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    uint8_t u8 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    EXPECT_EQ(json_to_integer(*doc, u8), c.u8) << c.text;
    EXPECT_EQ(json_to_integer(*doc, u32), c.u32) << c.text;
    EXPECT_EQ(json_to_integer(*doc, i64), c.i64) << c.text;
  }
  auto min = read_json("-9223372036854775808");
  // The smallest int64_t has no positive counterpart in its type, so a conversion that went
  // through the magnitude would be caught here.
  EXPECT_EQ(*json_integer<int64_t>(*min, "id"), INT64_MIN);
}

TEST(JsonReader, AccessorErrorsNameTheValue) {
  auto doc = read_json("{\"count\":-1,\"page\":2.0,\"name\":null,\"on\":1,\"lat\":52}");
  ASSERT_TRUE(doc.ok());
  // The message gives the bounds of the type asked for, here those of uint32_t, along with the
  // value found.
  EXPECT_EQ(json_integer<uint32_t>(doc->at("count"), "count").error(),
            "value out of range for \"count\": -1 is not in 0..4294967295");
  EXPECT_EQ(json_integer<int64_t>(doc->at("page"), "page").error(),
            "wrong type for \"page\": expected an integer, got a float");
  EXPECT_EQ(json_string(doc->at("name"), "name").error(), "wrong type for \"name\": expected a string, got null");
  EXPECT_EQ(json_bool(doc->at("on"), "on").error(), "wrong type for \"on\": expected a bool, got an integer");
  // json_number takes integers as well as floats, so 52 comes back as 52.0, while json_integer
  // above refuses the float 2.0.
  EXPECT_EQ(*json_number(doc->at("lat"), "lat"), 52.0);
  EXPECT_EQ(*json_number(doc->at("page"), "page"), 2.0);
  // The addresses are compared: json_member points into the document itself, so its result must
  // not outlive doc.
  EXPECT_EQ(json_member(*doc, "lat"), &doc->at("lat"));
  EXPECT_EQ(json_member(*doc, "missing"), nullptr);
  // Asking a value that is no object gives null just as a missing key does, so a caller need not
  // check the kind first.
  EXPECT_EQ(json_member(doc->at("lat"), "lat"), nullptr);
}

}  // namespace
}  // namespace tunevane
