// The two answers read into plain records: AcoustID's statuses and results, MusicBrainz's
// title, artist credit and first release year.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "identify/lookup_client.hpp"

namespace tunevane::app::identify {
namespace {

using nlohmann::json;

// Feeds literal response bodies to the parsing functions and compares the outcome as text, with no
// network involved. For AcoustID, this helper folds a match, no match or an error into one string,
// so a table row needs a single expected value. A missing optional field prints as "-" while an
// empty string prints as nothing, which keeps the two apart. The MusicBrainz test flattens its
// record in the same way, and the year and form encoding are also tested directly.
std::string outcome_text(const IdResult<std::optional<LookupMatch>>& r) {
  if (!r.ok()) return r.error().display();
  if (!r.value()) return "no match";
  const LookupMatch& m = *r.value();
  return m.acoustid_id + "|" + m.recording_mbid.value_or("-") + "|" + m.title.value_or("-") + "|" + m.artist.value_or("-");
}

TEST(LookupResponse, StatusesAndResultsBecomeAMatchNoMatchOrAnError) {
  // nlohmann reads a braced list of string and value pairs as an object, which is how the inner
  // braces become {"name": "A"}; json::array keeps the outer list an array.
  const json rec = {{"id", "m1"}, {"title", "T"}, {"artists", json::array({{{"name", "A"}}})}};
  struct Case {
    std::string body;
    std::string expected;
  };
  // The status is judged before the results. With "ok", results that are missing or not an array
  // count as no match. A status that is not a string and a body that is not an object both report
  // None, while an unknown string is quoted with its quotes and backslashes escaped.
  const Case cases[] = {
      {R"({"status":"ok","results":[]})", "no match"},
      {R"({"status":"ok"})", "no match"},
      {R"({"status":"ok","results":{"id":"x"}})", "no match"},
      {R"({"status":"error","error":{"code":4,"message":"invalid API key"}})", "API error: invalid API key"},
      {R"({"status":"error","error":{"code":4}})", "API error: unknown AcoustID error"},
      {R"({"status":"error"})", "API error: unknown AcoustID error"},
      {R"({"status":"busy"})", R"(parse error: unexpected AcoustID status: Some("busy"))"},
      {R"({"status":"a\"b\\c"})", R"(parse error: unexpected AcoustID status: Some("a\"b\\c"))"},
      {R"({"status":7})", "parse error: unexpected AcoustID status: None"},
      {R"([1,2])", "parse error: unexpected AcoustID status: None"},
      // Exactly 0.5 counts; an integer score is a score; a result without a string id,
      // or whose score is not a number, is passed over.
      {json{{"status", "ok"}, {"results", json::array({{{"id", "half"}, {"score", 0.5}, {"recordings", {rec}}}})}}.dump(),
       "half|m1|T|A"},
      {json{{"status", "ok"}, {"results", json::array({{{"id", "one"}, {"score", 1}, {"recordings", {rec}}}})}}.dump(),
       "one|m1|T|A"},
      {json{{"status", "ok"},
            {"results", json::array({{{"id", 5}, {"score", 0.99}, {"recordings", {rec}}},
                                     {{"id", "s"}, {"score", "0.99"}, {"recordings", {rec}}},
                                     {{"id", "kept"}, {"score", 0.6}, {"recordings", {rec}}}})}}
           .dump(),
       "kept|m1|T|A"},
      // Only the first recording is read; one without id, title or artists gives none.
      {json{{"status", "ok"},
            {"results", json::array({{{"id", "bare"}, {"score", 0.8}, {"recordings", json::array({json::object(), rec})}}})}}
           .dump(),
       "bare|-|-|-"},
      {json{{"status", "ok"},
            {"results", json::array({{{"id", "names"},
                                      {"score", 0.8},
                                      {"recordings", json::array({{{"artists", json::array({{{"name", "X"}}, {{"id", "no-name"}}, {{"name", "Z"}}})}}})}}})}}
           .dump(),
       "names|-|-|X, Z"},
      {json{{"status", "ok"},
            {"results", json::array({{{"id", "none"}, {"score", 0.8}, {"recordings", json::array({{{"title", ""}, {"artists", json::array()}}})}}})}}
           .dump(),
       "none|-||-"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_text(parse_lookup_response(c.body)), c.expected) << c.body;

  // A body cut off in the middle must come back as an error value. Only the kind is compared, so
  // the parser's wording is left open.
  auto broken = parse_lookup_response("{\"status\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, IdentifyError::Kind::Parse);
}

TEST(LookupResponse, ARecordingNeedsATitleAndACreditAndMayCarryAYear) {
  struct Case {
    json body;
    std::string expected;  // title|artist|year, or the error
  };
  // The second entry has no joinphrase and adds only its name: "A" + " feat. " + "B".
  const json credit = json::array({{{"name", "A"}, {"joinphrase", " feat. "}}, {{"name", "B"}}});
  // A title is kept as sent, outer spaces included, but one made only of spaces counts as missing.
  // The credit is trimmed, so " A " gives "A"; the stray string and the numeric joinphrase are
  // ignored. An artist-credit that is an object counts as absent, whereas an empty array or a
  // blank name counts as empty. A bad date costs only the year, never the record.
  const Case cases[] = {
      {{{"title", "Song"}, {"artist-credit", credit}, {"first-release-date", "2004-05-01"}}, "Song|A feat. B|2004"},
      {{{"title", " Song "}, {"artist-credit", credit}, {"first-release-date", "2004"}}, " Song |A feat. B|2004"},
      {{{"title", "Song"}, {"artist-credit", credit}, {"first-release-date", "20a4"}}, "Song|A feat. B|-"},
      {{{"title", "Song"}, {"artist-credit", credit}, {"first-release-date", "200"}}, "Song|A feat. B|-"},
      {{{"title", "Song"}, {"artist-credit", credit}, {"first-release-date", 2004}}, "Song|A feat. B|-"},
      {{{"title", "Song"}, {"artist-credit", json::array({"stray", {{"name", " A "}, {"joinphrase", 3}}})}}, "Song|A|-"},
      {{{"title", "  "}, {"artist-credit", credit}}, "parse error: MusicBrainz recording has no title"},
      {{{"artist-credit", credit}}, "parse error: MusicBrainz recording has no title"},
      {{{"title", "Song"}}, "parse error: MusicBrainz recording has no artist-credit"},
      {{{"title", "Song"}, {"artist-credit", {{"name", "A"}}}}, "parse error: MusicBrainz recording has no artist-credit"},
      {{{"title", "Song"}, {"artist-credit", json::array({{{"name", " "}}})}},
       "parse error: MusicBrainz recording has an empty artist-credit"},
      {{{"title", "Song"}, {"artist-credit", json::array()}}, "parse error: MusicBrainz recording has an empty artist-credit"},
  };
  for (const Case& c : cases) {
    auto r = parse_recording(c.body.dump());
    const std::string got = r.ok() ? r->title + "|" + r->artist + "|" + (r->year ? std::to_string(*r->year) : "-")
                                   : r.error().display();
    EXPECT_EQ(got, c.expected) << c.body.dump();
  }
}

TEST(LookupResponse, AYearIsTheFirstFourBytesAsASignedNumber) {
  // Four bytes are needed, and one leading sign may be among them: "+123" gives 123, but "++12"
  // and "+-12" give nothing. A leading zero does not mean octal, so "0999" is 999. Bytes are
  // counted, not characters: in "200é" the fourth byte is the first half of é, so the text is no
  // number.
  const std::pair<std::string, std::optional<int32_t>> cases[] = {
      {"2004-05-01", 2004}, {"2004", 2004}, {"0999", 999}, {"+123", 123}, {"-123", -123}, {"20a4", std::nullopt},
      {"200", std::nullopt}, {"", std::nullopt}, {"++12", std::nullopt}, {"+-12", std::nullopt},
      {" 200", std::nullopt}, {"200\xC3\xA9", std::nullopt}, {"19\xC3\xA9", std::nullopt},
  };
  for (const auto& [date, year] : cases) EXPECT_EQ(release_year(date), year) << date;
}

TEST(LookupForm, EveryByteOutsideTheUnreservedSetIsEncoded) {
  // A raw & or = would break the form into other fields, and form decoders read a raw + as a
  // space, so these become %26, %3D and %2B. The percent sign itself becomes %25. The - and _ in
  // the fingerprint stay as they are.
  EXPECT_EQ(lookup_form("k y/\xC3\xA9+%&=", 91, "AQ-_"),
            "client=k%20y%2F%C3%A9%2B%25%26%3D&duration=91&fingerprint=AQ-_&meta=recordings");
  // MissingKey has a fixed text and needs no detail; Http puts its prefix before the detail it is
  // given.
  EXPECT_EQ((IdentifyError{IdentifyError::Kind::MissingKey, {}}.display()), "AcoustID API key is not configured");
  EXPECT_EQ((IdentifyError{IdentifyError::Kind::Http, "timed out"}.display()), "HTTP transport error: timed out");
}

}  // namespace
}  // namespace tunevane::app::identify
