/*
 * Checks JSON output at three levels: single strings and numbers turned to text, documents put
 * together call by call with JsonWriter, and whole in-memory values passed to write_json. Expected
 * texts are spelled out byte by byte, and several tests also read the output back, through
 * read_json for strings and documents and through strtod and strtof for numbers. A change in
 * digits, escapes or layout therefore shows up even when the result would still be valid JSON.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "common/json_reader.hpp"

namespace tunevane {
namespace {

// The writer appends to the string it is given, so this starts from an empty one; the result
// includes the surrounding quotes.
std::string escaped(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\x1b/\xC3\xA9", "\"\\u001b/\xC3\xA9\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

// Long runs of plain bytes are passed over several at a time: a byte that must be
// escaped or checked is found wherever it stands in the run, and the run around it kept.
TEST(JsonWriter, AByteToEscapeIsFoundAtAnyPlaceInALongRun) {
  struct Case {
    std::string byte;
    std::string written;
  };
  const Case cases[] = {
      {"\"", "\\\""},   {"\\", "\\\\"},   {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
      {"\n", "\\n"},      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
  };
  const std::string run = "The Long And Winding Road";
  for (const auto& c : cases) {
    // The bound is inclusive: the run has 25 characters, so the byte is tried at 26 places, from
    // before the first letter to after the last.
    for (size_t at = 0; at <= run.size(); ++at) {
      const std::string in = run.substr(0, at) + c.byte + run.substr(at);
      EXPECT_EQ(escaped(in), "\"" + run.substr(0, at) + c.written + run.substr(at) + "\"") << at;
    }
  }
}

TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A sequence that starts well but breaks off gives one replacement: E2 82 before x becomes a
  // single U+FFFD. Bytes that cannot start or continue a sequence are replaced one by one: after
  // ED the byte A0 is not allowed, so ED A0 80 gives three. The literal "\xF0\x9F\x98" "A" is
  // split because the A would otherwise be read as another hex digit.
  const Case cases[] = {
      {"Beyonc\xE9", "Beyonc" + fffd},                        // Latin-1 file name
      {"\xC3", fffd},                                         // truncated at the end
      {"\xE2\x82x", fffd + "x"},                              // one maximal subpart
      {"\xF0\x9F\x98" "A", fffd + "A"},
      {"\xED\xA0\x80", fffd + fffd + fffd},                   // encoded surrogate
      {"\xC0\xAF", fffd + fffd},                              // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},        // beyond U+10FFFF
      {"\xFF\"", fffd + "\\\""},
      {"\x80\xBF", fffd + fffd},
  };
  for (const auto& c : cases) {
    std::string written = escaped(c.in);
    EXPECT_EQ(written, "\"" + c.out + "\"");
    // The reader refuses ill-formed UTF-8, so reading the output back shows that no bad byte
    // slipped through.
    EXPECT_TRUE(read_json(written).ok()) << written;
  }
}

TEST(JsonWriter, DoublesUseShortestDigitsAndTheFixedLayout) {
  struct Case {
    double v;
    const char* text;
  };
  // Fixed notation holds from 0.00001 up to just below 1e16; outside that an exponent is used,
  // with a plus sign when it is positive. So 1e-5 is written out, but 9.99e-6 is not. Whole values
  // keep ".0" so that they read back as floats, and NaN and the infinities become null because
  // JSON has no spelling for them.
  const Case cases[] = {
      {52.0, "52.0"},
      {40.7128, "40.7128"},
      {-74.006, "-74.006"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-5, "0.00001"},
      {-1.25e-5, "-0.0000125"},
      {9.99e-6, "9.99e-6"},
      {2.5e-7, "2.5e-7"},
      {-1e-7, "-1e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_double(c.v), c.text) << c.text;
}

TEST(JsonWriter, FloatsUseTheirShortestDigitsAtThirtyTwoBits) {
  struct Case {
    float v;
    const char* text;
  };
  // Widening to double first would show: 0.1f as a double prints as 0.10000000149011612, while
  // "0.1" is already enough to get the same float back.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.1f, "1.1"},
      {3.0f, "3.0"},
      {-0.0f, "-0.0"},
      {1e-5f, "0.00001"},
      {16777216.0f, "16777216.0"},
      {1e16f, "1e+16"},
      {2.5e-7f, "2.5e-7"},
      {FLT_MAX, "3.4028235e+38"},
      {FLT_TRUE_MIN, "1e-45"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_float(c.v), c.text) << c.text;
}

TEST(JsonWriter, NumbersReadBackBitForBit) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, rather than random values, reach every range of exponents, tiny subnormal
    // numbers included. NaN and infinity turn up too and are skipped, since they are written as
    // null.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = format_json_double(d);
    // Comparing the bits tells -0.0 from 0.0, which == would call equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<uint64_t>(d)) << text;
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    std::string ftext = format_json_float(f);
    EXPECT_EQ(std::bit_cast<uint32_t>(std::strtof(ftext.c_str(), nullptr)), std::bit_cast<uint32_t>(f)) << ftext;
  }
}

TEST(JsonWriter, WritesCompactStructures) {
  JsonWriter w;
  // The calls give only structure and values; commas and colons come from the writer. An empty
  // object and an empty array inside "b" check that a comma follows a container that was just
  // closed, and raw_value puts its text in unchanged.
  w.begin_object()
      .key("a").int_value(INT64_MIN)
      .key("b").begin_array().uint_value(UINT64_MAX).bool_value(false).begin_object().end_object()
      .begin_array().end_array().end_array()
      .key("c").null_value()
      .key("d").double_value(52)
      .key("e").raw_value("[1,2]")
      .key("k\"ey").string_value("v")
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"a":-9223372036854775808,"b":[18446744073709551615,false,{},[]],"c":null,"d":52.0,"e":[1,2],"k\"ey":"v"})");

  JsonWriter list;
  list.begin_array().int_value(1).string_value("x").end_array();
  EXPECT_EQ(list.take(), "[1,\"x\"]");
}

TEST(JsonWriter, WritesValuesHeldInMemory) {
  auto doc = read_json(R"({"z":[1,-2,2.5,1e16,true,null,"\u00e9"],"a":{"y":{},"b":[]}})");
  ASSERT_TRUE(doc.ok());
  std::string text = write_json(*doc);
  EXPECT_EQ(text, "{\"z\":[1,-2,2.5,1e+16,true,null,\"\xC3\xA9\"],\"a\":{\"y\":{},\"b\":[]}}");
  // Equality also covers the kinds of number: 1e16 comes back from "1e+16" as a float again.
  EXPECT_EQ(*read_json(text), *doc);

  // A sorted value comes out with its keys in ascending byte order.
  nlohmann::json sorted = nlohmann::json::parse(R"({"b":1,"B":2,"a":{"d":3.0,"c":4}})");
  EXPECT_EQ(write_json(sorted), R"({"B":2,"a":{"c":4,"d":3.0},"b":1})");
}

// A value built in memory is bounded by nothing but memory; writing it must not be
// bounded by the call stack either.
TEST(JsonWriter, WritesAValueNestedFarDeeperThanAnyReaderAllows) {
  constexpr size_t kDepth = 200'000;
  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  nlohmann::ordered_json* inner = &deep;
  for (size_t i = 1; i < kDepth; ++i) {
    // Each round adds an object and, under "k", an array, and i moves on by two. The pointer to
    // the innermost value stays good because each container gets a single child and so never has
    // to move it.
    inner->push_back(i % 2 ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array());
    inner = &inner->back();
    if (inner->is_object()) {
      (*inner)["k"] = nlohmann::ordered_json::array();
      inner = &(*inner)["k"];
      ++i;
    }
  }
  std::string text = write_json(deep);
  EXPECT_GE(text.size(), 2 * kDepth);
  EXPECT_TRUE(text.starts_with("[{\"k\":[{\"k\":[")) << text.substr(0, 20);
  // The text is far too deep for read_json, which stops at 127 levels, so equal counts of opening
  // and closing brackets stand in for reading it back.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), std::count(text.begin(), text.end(), ']'));
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), std::count(text.begin(), text.end(), '}'));
}

}  // namespace
}  // namespace tunevane
