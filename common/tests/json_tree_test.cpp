// Strict JSON read into a tree: strict syntax with the place of each fault, UTF-8,
// nesting depth, numbers kept as integers or floats, repeated keys kept for the records
// to judge.
#include <gtest/gtest.h>

#include <string>

#include "common/json_tree.hpp"

namespace tunevane {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;  // empty: the text reads
};

TEST(JsonTree, RefusesWhatIsNotOneStrictJsonValueAndSaysWhere) {
  // The place tells which character broke the rule. In "\x" it is the letter after the backslash,
  // column 3, but for a lone surrogate it is the backslash, column 2. In [01] the zero ends the
  // number, so the 1 at column 3 stands where a comma or bracket belongs. A text that stops early
  // is faulted one past its last character, so "[1" gives column 3. Bad UTF-8 is placed at the
  // first byte of the broken sequence.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n\t ", "EOF while parsing a value at line 2 column 3"},
      {"{}", ""},
      {" {} \r\n", ""},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "byte-order mark at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\n  \"a\": tru}", "expected ident at line 2 column 11"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "expected value at line 1 column 3"},
      {"[1e999]", "number out of range at line 1 column 2"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"{\"a\":\"\xC3\x28\"}", "invalid UTF-8 at line 1 column 7"},
      {"{\n\"a\":\"\xED\xA0\x80\"}", "invalid UTF-8 at line 2 column 6"},
      {"[\"\xF4\x90\x80\x80\"]", "invalid UTF-8 at line 1 column 3"},
      {"[\"\xC0\xAF\"]", "invalid UTF-8 at line 1 column 3"},
      {"[\"caf\xC3\xA9 \xF0\x9F\x8E\xA4\"]", ""},
      {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
  };
  for (const SyntaxCase& c : cases) {
    Result<JsonNode> r = read_json_tree(c.text);
    // An empty error marks a row that must read. The other rows are compared in full, position
    // included, so a reworded message breaks them.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonTree, NestsAtMost127Levels) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json_tree(nested(127)).ok());
  // The bracket at column 128 opens level 128, one past the limit, and the error points at it.
  Result<JsonNode> deep = read_json_tree(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nesting too deep: more than 127 levels at line 1 column 128");
  // Objects count alike, the top level included.
  std::string objects;
  // Each round opens one object, and the innermost holds the plain number 1, which adds no level,
  // so the depth is exactly 128.
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(read_json_tree(objects).ok());
}

TEST(JsonTree, KeepsIntegersApartFromFloats) {
  // The checks below go by index, so a number added in the middle of this array shifts the ones
  // after it.
  Result<JsonNode> r = read_json_tree("[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,"
                                       "-9223372036854775809,3.0,1e2,1e-400,2.5E+3]");
  ASSERT_TRUE(r.ok()) << r.error();
  // A reference into the tree that r owns, valid only while r lives.
  const auto& v = r->items;
  using K = JsonNode::Kind;
  EXPECT_EQ(v[0].kind, K::Unsigned);
  EXPECT_EQ(v[1].kind, K::Unsigned) << "-0 is the integer zero";
  EXPECT_EQ(v[2].kind, K::Unsigned);
  EXPECT_EQ(v[2].unsigned_value, UINT64_MAX);
  EXPECT_EQ(v[3].kind, K::Float) << "past 64 bits an integer is a float";
  EXPECT_EQ(v[4].kind, K::Negative);
  EXPECT_EQ(v[4].negative_value, INT64_MIN);
  EXPECT_EQ(v[5].kind, K::Float);
  EXPECT_EQ(v[6].kind, K::Float);
  // The node keeps the number's spelling beside its value, so 3.0 can still be told from 3 or
  // 3.00.
  EXPECT_EQ(v[6].text, "3.0");
  EXPECT_EQ(v[7].kind, K::Float);
  // 1e-400 lies below the smallest double, about 5e-324, and reads as zero, whereas 1e999 is
  // refused as out of range in the syntax test.
  EXPECT_EQ(v[8].float_value, 0.0) << "too small rounds to zero";
  EXPECT_EQ(v[9].float_value, 2500.0);
}

TEST(JsonTree, KeepsRepeatedKeysAndThePlaceOfEveryValue) {
  Result<JsonNode> r = read_json_tree("{\"a\":1,\n \"a\":\"\\u00e9\\ud83c\\udfa4\\n\"}");
  ASSERT_TRUE(r.ok()) << r.error();
  // Both members named "a" stay in the order they came, so code that reads the tree has to look
  // for repeats itself.
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[1].key, "a");
  EXPECT_EQ(r->members[1].key_pos.line, 2u);
  // On the second line the space is column 1, the key's opening quote column 2 and the value's
  // opening quote column 6; positions point at the quote, not at the first letter.
  EXPECT_EQ(r->members[1].key_pos.column, 2u);
  EXPECT_EQ(r->members[1].value.text, "\xC3\xA9\xF0\x9F\x8E\xA4\n");
  EXPECT_EQ(r->members[1].value.begin.column, 6u);
  EXPECT_EQ(r->end.line, 2u);
}

}  // namespace
}  // namespace tunevane
