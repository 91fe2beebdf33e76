// The two lookups against stand-in services over TLS on 127.0.0.1: what the lookup form
// carries, the one retry of a busy answer, which result wins, the recording read as one
// path segment and the spacing of recording requests on an injected clock.
#include <gtest/gtest.h>

#include "fake_lookup_services.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using identify::IdentifyError;
using identify::LookupSession;

class LookupClientTest : public ::testing::Test {
 protected:
  void SetUp() override { services_ = fakes_.services(); }
  // Builds a new session on every call, so a test that needs several requests on one session keeps
  // the result in a local. EXPECT is used because gtest's ASSERT macros return void and cannot
  // stand in a function that returns a value.
  LookupSession session() {
    auto made = LookupSession::create(services_, waits_);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }

  FakeLookupServices fakes_;
  identify::IdentifyServices services_;
  // Sessions record their pauses in this very object, since the tests read slept from it after the
  // call; it has to outlive them.
  FakeWaits waits_;
};

TEST_F(LookupClientTest, TheFormCarriesTheKeyPercentEncodedOverItsBytes) {
  fakes_.lookup_answers({json_answer(200, acoustid_ok(json::array()))});
  // The space becomes %20, the slash %2F and é its two UTF-8 bytes, %C3%A9, while ~ - . _ pass
  // through unchanged.
  auto found = session().lookup("a b/é~-._Z9", 181, "AQAA-_x");
  ASSERT_TRUE(found.ok()) << found.error().display();
  // An empty results list is a successful lookup that holds no match, not an error.
  EXPECT_FALSE(found.value().has_value());

  auto sent = fakes_.acoustid.requests_to("POST", "/v2/lookup");
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared as one string, so the order of the fields is pinned as well as
  // their encoding.
  EXPECT_EQ(FakeStemService::body(sent[0]),
            "client=a%20b%2F%C3%A9~-._Z9&duration=181&fingerprint=AQAA-_x&meta=recordings");
  EXPECT_EQ(FakeStemService::header(sent[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(FakeStemService::header(sent[0], "User-Agent"), "Tunevane/1.30.0 (https://tunevane.test/contact)");
  EXPECT_FALSE(FakeStemService::has_header(sent[0], "Authorization"));
}

TEST_F(LookupClientTest, OnlyABusyAnswerIsAskedOnceMoreAfterFiveSeconds) {
  struct Case {
    std::vector<int> statuses;
    size_t requests;
    std::vector<std::chrono::milliseconds> slept;
    std::string error;  // empty: a parsed answer
  };
  // 429 and 503 earn one more request after 5000 ms; 500 and 404 are final at once. In {429, 400}
  // the second answer decides, so the error names 400 and not 429.
  const Case cases[] = {
      {{429, 200}, 2, {5000ms}, ""},
      {{503, 200}, 2, {5000ms}, ""},
      {{503, 503}, 2, {5000ms}, "API error: HTTP 503 from server"},
      {{429, 400}, 2, {5000ms}, "API error: HTTP 400 from server"},
      {{500}, 1, {}, "API error: HTTP 500 from server"},
      {{404}, 1, {}, "API error: HTTP 404 from server"},
  };
  for (const Case& c : cases) {
    // The request count below is per row, so the log of the row before has to go first.
    fakes_.acoustid.reset();
    std::vector<json> answers;
    for (int status : c.statuses) answers.push_back(json_answer(status, acoustid_ok(json::array())));
    // The last scripted answer keeps answering; a third request would be seen in the log.
    answers.push_back(json_answer(200, acoustid_ok(json::array())));
    fakes_.lookup_answers(answers);
    waits_.slept.clear();
    auto found = session().lookup("key", 10, "FP");
    EXPECT_EQ(found.ok() ? "" : found.error().display(), c.error) << c.statuses[0];
    EXPECT_EQ(fakes_.acoustid.requests_to("POST", "/v2/lookup").size(), c.requests) << c.statuses[0];
    EXPECT_EQ(waits_.slept, c.slept) << c.statuses[0];
  }
}

TEST_F(LookupClientTest, TheFirstOfTheBestScoresThatNameARecordingWins) {
  // "empty" scores highest at 0.95 but names no recording, so it drops out. "first" and "second"
  // tie at 0.9 and the earlier one is kept; a scan that replaced its best on an equal score would
  // return "second".
  fakes_.lookup_answers({json_answer(200, acoustid_ok(json::array({
                                               acoustid_result("low", 0.49),
                                               acoustid_result("first", 0.9),
                                               acoustid_result("second", 0.9),
                                               acoustid_result("empty", 0.95, json::array()),
                                           })))});
  auto found = session().lookup("key", 10, "FP");
  ASSERT_TRUE(found.ok()) << found.error().display();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->acoustid_id, "first");
  EXPECT_EQ(found.value()->recording_mbid, "mbid-first");
  EXPECT_EQ(found.value()->title, "Title first");
  EXPECT_EQ(found.value()->artist, "Artist first");
  EXPECT_DOUBLE_EQ(found.value()->score, 0.9);
}

TEST_F(LookupClientTest, AnAnswerThatIsNotJsonIsAParseError) {
  // The status is 200, so the failure can come only from reading the body, and the text must keep
  // the parser's position.
  fakes_.lookup_answers({text_answer(200, "<html>maintenance</html>")});
  auto found = session().lookup("key", 10, "FP");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind, IdentifyError::Kind::Parse);
  EXPECT_TRUE(found.error().display().starts_with("parse error: ")) << found.error().display();
  EXPECT_NE(found.error().display().find("line 1"), std::string::npos) << found.error().display();
}

TEST_F(LookupClientTest, ARecordingIsReadAsOnePathSegmentWithItsCreditAndYear) {
  // Slash, question mark and hash must arrive as %2F, %3F and %23. Left raw, they would split the
  // path or start a query or fragment.
  fakes_.recording_answers("r%2F1%3Fx%23y", {json_answer(200, mb_recording("Song", {{"A", " feat. "}, {"B", ""}}, "2004-05-01"))});
  auto session_ = session();
  auto recording = session_.recording("r/1?x#y");
  ASSERT_TRUE(recording.ok()) << recording.error().display();
  EXPECT_EQ(recording->title, "Song");
  EXPECT_EQ(recording->artist, "A feat. B");
  EXPECT_EQ(recording->year, 2004);
  auto sent = fakes_.musicbrainz.requests_to("GET", "/ws/2/recording/r%2F1%3Fx%23y");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["query"], "inc=artists&fmt=json");
  EXPECT_EQ(FakeStemService::header(sent[0], "User-Agent"), "Tunevane/1.30.0 (https://tunevane.test/contact)");

  fakes_.recording_answers("gone", {json_answer(404, {{"error", "Not Found"}})});
  auto missing = session_.recording("gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "API error: HTTP 404 from server");
}

TEST_F(LookupClientTest, RecordingRequestsStartAtLeastASecondAndATenthApart) {
  fakes_.recording_answers("r", {json_answer(200, mb_recording("Song", {{"A", ""}}, "2004"))});
  // One session serves all the steps, so only the first row is a first request.
  auto session_ = session();
  // The first request of a pass does not wait; each later one waits out the rest of
  // 1.1 s since the previous exchange ended, failures included.
  struct Step {
    std::chrono::milliseconds gap;  // the clock's move before the request
    std::vector<std::chrono::milliseconds> slept;
  };
  // After a gap of 400 ms, 1100 - 400 = 700 ms are left to wait; a gap of exactly 1100 ms leaves
  // nothing.
  const Step steps[] = {{0ms, {}}, {0ms, {1100ms}}, {400ms, {700ms}}, {1100ms, {}}, {5000ms, {}}};
  for (const Step& step : steps) {
    waits_.advance(step.gap);
    waits_.slept.clear();
    ASSERT_TRUE(session_.recording("r").ok());
    EXPECT_EQ(waits_.slept, step.slept) << step.gap.count();
  }
  fakes_.recording_answers("busy", {json_answer(503, json::object()), json_answer(503, json::object())});
  waits_.slept.clear();
  // Moving 2000 ms uses up the 1100 ms spacing, so the only pause recorded is the 5000 ms before
  // the retry.
  waits_.advance(2000ms);
  EXPECT_FALSE(session_.recording("busy").ok());
  EXPECT_EQ(waits_.slept, (std::vector<std::chrono::milliseconds>{5000ms}));
  waits_.slept.clear();
  // No time has passed since the failed retry ended, so the full 1100 ms is due again.
  ASSERT_TRUE(session_.recording("r").ok());
  EXPECT_EQ(waits_.slept, (std::vector<std::chrono::milliseconds>{1100ms}));
}

}  // namespace
}  // namespace tunevane::app::testing
