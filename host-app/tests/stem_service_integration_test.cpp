// The cloud stem service's calls against the fake service over TLS: the texts an answer
// becomes, the key read afresh for each call, sign-in, the pass-through allow-list and
// job ids kept in one path segment; and the Set-Cookie values the client hands on.
#include <gtest/gtest.h>

#include "stem_test_support.hpp"

namespace tunevane::app::testing {
namespace {

using nlohmann::json;

// Each test scripts answers in fake_, calls commands on app_ by name, and then reads back the
// requests the fake received.
class StemServiceTest : public StemAppTest {};

// The body is parsed before the status is judged. A 2xx status gives the parsed value, even if it
// has an "error" member. Any other status gives that member's text if it is a string, or "request
// failed", followed by the code and its reason. A body that is not JSON gives the bad-response
// text whatever the status.
TEST_F(StemServiceTest, AnswersBecomeTheirValueOrOneTextForTheUser) {
  set_key("k");
  struct Case {
    json answer;
    bool ok;
    std::string expected;  // the value's JSON text, or the error text (a prefix for bad bodies)
  };
  const Case cases[] = {
      {json_answer(201, {{"made", 1}}), true, R"({"made":1})"},
      {json_answer(200, json::array()), true, "[]"},
      {json_answer(200, "text"), true, R"("text")"},
      {json_answer(200, {{"error", "kept"}}), true, R"({"error":"kept"})"},
      {json_answer(402, {{"error", "m"}}), false, "m (HTTP 402 Payment Required)"},
      {json_answer(500, {{"other", 1}}), false, "request failed (HTTP 500 Internal Server Error)"},
      {json_answer(500, {{"error", 5}}), false, "request failed (HTTP 500 Internal Server Error)"},
      {json_answer(599, json::object()), false, "request failed (HTTP 599 <unknown status code>)"},
      {text_answer(502, "<html>bad gateway</html>"), false, "Bad response from Quillbox Cloud: "},
      {text_answer(200, ""), false, "Bad response from Quillbox Cloud: "},
  };
  for (const Case& c : cases) {
    fake_.script({{"GET /api/account", {c.answer}}});
    Answer a = call(*app_, "qb_cloud_account");
    // Fatal, because the checks below read value() or error() depending on this outcome.
    ASSERT_EQ(a.ok, c.ok) << c.answer.dump() << " gave " << a.json_text;
    if (c.ok) {
      EXPECT_EQ(a.value().dump(), c.expected);
    } else if (c.expected.starts_with("Bad response")) {
      EXPECT_TRUE(a.error().starts_with(c.expected)) << a.error();
      // The 502 page's status must not show up in the text, since an unreadable body is reported
      // without it.
      EXPECT_EQ(a.error().find("HTTP"), std::string::npos) << a.error();
    } else {
      EXPECT_EQ(a.error(), c.expected);
    }
  }
}

TEST_F(StemServiceTest, TheKeyIsReadTrimmedForEveryCallAndNeverLeavesTheHeader) {
  // This one scripted answer serves both successful calls below.
  fake_.script({{"GET /api/tracks", {json_answer(200, {{"tracks", json::array()}})}}});
  EXPECT_EQ(call_error(*app_, "qb_cloud_tracks"),
            "Quillbox API key is not set — paste it from your quillbox.cloud account page");
  // Trimming leaves nothing of this key, so it counts as not set and gives the same text as no key
  // at all.
  set_key(" \n\t ");
  EXPECT_EQ(call_error(*app_, "qb_cloud_tracks"),
            "Quillbox API key is not set — paste it from your quillbox.cloud account page");
  EXPECT_TRUE(fake_.requests().empty()) << "a missing key sends nothing";

  // The newline has to be trimmed before the key goes into the header, where it would end the
  // line. The second key is set with no restart in between, so a key cached from the first call
  // would show up in sent[1].
  set_key("  first-key\n");
  call_ok(*app_, "qb_cloud_tracks");
  set_key("second-key ");
  call_ok(*app_, "qb_cloud_tracks");
  auto sent = fake_.requests_to("GET", "/api/tracks");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(FakeStemService::header(sent[0], "Authorization"), "Bearer first-key");
  EXPECT_EQ(FakeStemService::header(sent[1], "Authorization"), "Bearer second-key");

  // The key reaches no event and no stored setting of the catalog.
  for (const auto& e : events_->events()) EXPECT_EQ(e.payload_json.find("second-key"), std::string::npos) << e.name;
}

TEST_F(StemServiceTest, JobIdsStayInOnePathSegment) {
  set_key("k");
  // The id "a/b?c#d%e f" must be escaped character by character: / becomes %2F, ? %3F, # %23, %
  // %25 and the space %20. Left as they are, the slash would add a path segment and the question
  // mark would start a query, so the request would miss the scripted route.
  fake_.script({{"GET /api/jobs/a%2Fb%3Fc%23d%25e%20f", {json_answer(200, {{"id", "x"}})}},
                {"POST /api/jobs/a%2Fb%3Fc%23d%25e%20f/cancel", {json_answer(200, {{"cancelled", true}})}}});
  EXPECT_EQ(call_ok(*app_, "qb_cloud_job", {{"jobId", "a/b?c#d%e f"}}), json({{"id", "x"}}));
  EXPECT_EQ(call_ok(*app_, "qb_cloud_cancel", {{"jobId", "a/b?c#d%e f"}}), json({{"cancelled", true}}));
  // A cancel answered with an empty body is no success.
  fake_.script({{"POST /api/jobs/j/cancel", {text_answer(200, "")}}});
  EXPECT_TRUE(call_error(*app_, "qb_cloud_cancel", {{"jobId", "j"}}).starts_with("Bad response from Quillbox Cloud: "));
}

TEST_F(StemServiceTest, OnlyTheAllowedCallsPassThrough) {
  // Paths must match exactly: a trailing slash, a query or another letter case is enough to be
  // refused. /api/account is refused here although qb_cloud_account fetches it. No key is set yet,
  // so the path is checked before the key.
  for (const char* path : {"/api/auth/me/", "/api/auth/me?x=1", "/API/auth/me", "/api/account", "/api/jobs"})
    EXPECT_EQ(call_error(*app_, "qb_cloud_call", {{"path", path}}), std::string("Not an allowed Quillbox call: ") + path);
  EXPECT_TRUE(fake_.requests().empty());

  set_key("k");
  fake_.script({{"GET /api/auth/me", {json_answer(200, {{"email", "a@b"}})}},
                {"POST /api/auth/api-key", {json_answer(200, {{"api_key", "new"}})}},
                {"POST /api/billing/checkout", {json_answer(200, {{"url", "u"}})}}});
  // /api/auth/me goes out as a GET, and the body given with it is dropped.
  EXPECT_EQ(call_ok(*app_, "qb_cloud_call", {{"path", "/api/auth/me"}, {"body", {{"ignored", true}}}}),
            json({{"email", "a@b"}}));
  // A null body on a POST route is sent as an empty JSON object.
  call_ok(*app_, "qb_cloud_call", {{"path", "/api/auth/api-key"}, {"body", nullptr}});
  call_ok(*app_, "qb_cloud_call", {{"path", "/api/billing/checkout"}, {"body", {{"package", "p1"}}}});
  auto me = fake_.requests_to("GET", "/api/auth/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(FakeStemService::body(me[0]), "");
  EXPECT_EQ(FakeStemService::body(fake_.requests_to("POST", "/api/auth/api-key").at(0)), "{}");
  auto checkout = fake_.requests_to("POST", "/api/billing/checkout").at(0);
  EXPECT_EQ(json::parse(FakeStemService::body(checkout)), json({{"package", "p1"}}));
  EXPECT_EQ(FakeStemService::header(checkout, "Content-Type"), "application/json");
}

TEST_F(StemServiceTest, SignInTakesTheKeyFromTheAnswerOrThroughTheSessionCookie) {
  const json login = {{"email", "Me@Example.com "}, {"password", "pw"}};
  // A key in the answer ends the sign-in, cookie or not.
  fake_.script({{"POST /api/auth/login", {with_headers(json_answer(200, {{"user", {{"api_key", "direct"}}}}),
                                                       {{"Set-Cookie", "qb_session=s1; Path=/"}})}}});
  // The key comes back as the command's plain string value, taken from user.api_key.
  EXPECT_EQ(call_ok(*app_, "qb_cloud_login", login), "direct");
  // The credentials go out as typed: neither the capitals nor the trailing space of the address is
  // changed.
  EXPECT_EQ(json::parse(FakeStemService::body(fake_.requests_to("POST", "/api/auth/login").at(0))), login);
  EXPECT_TRUE(fake_.requests_to("POST", "/api/auth/api-key").empty());

  // Without it the first plain-ASCII qb_session cookie asks for the key.
  fake_.reset();
  // With "register" set, the call goes to the register route instead of login. Of the four
  // cookies, the first has another name and the second a non-ASCII value, so the third is used and
  // the fourth ignored.
  fake_.script({{"POST /api/auth/register", {with_headers(json_answer(200, {{"user", {{"api_key", nullptr}}}}),
                                                          {{"Set-Cookie", "other=1; Path=/"},
                                                           {"Set-Cookie", "qb_session=caf\u00e9; Path=/"},
                                                           {"Set-Cookie", "qb_session=good; HttpOnly; Path=/"},
                                                           {"Set-Cookie", "qb_session=later"}})}},
                {"POST /api/auth/api-key", {json_answer(200, {{"api_key", "via-cookie"}})}}});
  EXPECT_EQ(call_ok(*app_, "qb_cloud_login", {{"email", "e"}, {"password", "p"}, {"register", true}}), "via-cookie");
  auto key_request = fake_.requests_to("POST", "/api/auth/api-key").at(0);
  // Only the name=value pair is sent back; attributes such as HttpOnly and Path are cut off.
  EXPECT_EQ(FakeStemService::header(key_request, "Cookie"), "qb_session=good");
  EXPECT_FALSE(FakeStemService::has_header(key_request, "Authorization"));

  // A null key_answer marks a case that must fail before the key is asked for.
  struct Case {
    json login_answer;
    json key_answer;
    std::string error;
  };
  // A key that is not a string counts as missing. In the login answer, 5 leads on to the cookie,
  // and there is none. In the key answer, an array or the number 7 ends the sign-in with its own
  // text.
  const Case failures[] = {
      {json_answer(200, {{"user", {{"api_key", 5}}}}), nullptr, "Signed in, but the server sent no session"},
      {json_answer(401, {{"error", "Wrong password"}}), nullptr, "Wrong password (HTTP 401 Unauthorized)"},
      {with_headers(json_answer(200, json::object()), {{"Set-Cookie", "qb_session=s"}}), json_answer(200, json::array()),
       "Server returned no API key"},
      {with_headers(json_answer(200, json::object()), {{"Set-Cookie", "qb_session=s"}}),
       json_answer(200, {{"api_key", 7}}), "Server returned no API key"},
  };
  for (const Case& c : failures) {
    fake_.reset();
    // The stand-by 500 is scripted for cases that should never ask for a key; the check below
    // makes sure that it was not fetched.
    fake_.script({{"POST /api/auth/login", {c.login_answer}},
                  {"POST /api/auth/api-key", {c.key_answer.is_null() ? json_answer(500, {}) : c.key_answer}}});
    EXPECT_EQ(call_error(*app_, "qb_cloud_login", {{"email", "e"}, {"password", "p"}}), c.error);
    if (c.key_answer.is_null()) {
      EXPECT_TRUE(fake_.requests_to("POST", "/api/auth/api-key").empty());
    }
  }
}

TEST_F(StemServiceTest, StemsComeAsFilesToListenToAndSavesLandWhole) {
  set_key("k");
  // Stem and download names are matched with their case, so "Vocals" and "ZIP" are unknown
  // although "vocals" and "zip" work.
  EXPECT_EQ(call_error(*app_, "qb_cloud_stem", {{"jobId", "j"}, {"which", "Vocals"}}), "Unknown stem: Vocals");
  EXPECT_EQ(call_error(*app_, "qb_cloud_save", {{"jobId", "j"}, {"what", "ZIP"}, {"dest", "/tmp/x"}}),
            "Unknown download: ZIP");
  fake_.script({{"GET /api/jobs/j/stems/vocals", {{{"status", 200}, {"body_b64", "AAEC/w=="}}}},
                {"GET /api/jobs/j/stems/music", {text_answer(404, "gone")}},
                {"GET /api/jobs/j/stems/harmony", {json_answer(599, {})}}});
  const json stem = call_ok(*app_, "qb_cloud_stem", {{"jobId", "j"}, {"which", "vocals"}});
  // The file name is taken from the command's answer; the test fixes only the folder it must lie
  // in.
  const std::filesystem::path listened = data_dir() / "Quillbox Stems" / stem["file"].get<std::string>();
  EXPECT_EQ(stem["path"], listened.string());
  EXPECT_EQ(stem["bytes"], 4);
  // The length is given because the data begins with a zero byte, which would otherwise end the
  // string at once. It also shows that binary data passes through unchanged.
  EXPECT_EQ(read_file(listened), std::string("\x00\x01\x02\xff", 4));
  // A stem past one song's audio is refused as it comes, and nothing of it is kept.
  fake_.script({{"GET /api/jobs/big/stems/music", {{{"status", 200}, {"zeros", (256 << 20) + 1}}}}});
  // The scripted body is 268435457 bytes, one more than 256 MiB, so it tests the limit at its very
  // edge.
  EXPECT_EQ(call_error(*app_, "qb_cloud_stem", {{"jobId", "big"}, {"which", "music"}}),
            "The music stem is larger than 256 MiB, more than one song's audio can be; nothing was kept");
  // The one entry is the vocals file saved above. A partial file left by the refused stem would
  // make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(listened.parent_path()), {}), 1);
  // A failed stem gets a fixed text with the status; the body "gone" is not shown.
  EXPECT_EQ(call_error(*app_, "qb_cloud_stem", {{"jobId", "j"}, {"which", "music"}}),
            "Stem not available (HTTP 404 Not Found)");
  EXPECT_EQ(call_error(*app_, "qb_cloud_stem", {{"jobId", "j"}, {"which", "harmony"}}),
            "Stem not available (HTTP 599 <unknown status code>)");

  const std::filesystem::path dest = dir_ / "out" / "song.zip";
  std::filesystem::create_directories(dest.parent_path());
  { std::ofstream(dest) << "the old package"; }
  // The download answers are used in order: the first save gets the 409 and the second the new
  // zip.
  fake_.script({{"GET /api/jobs/j/download", {json_answer(409, {{"error", "Still rendering"}}), text_answer(200, "new zip")}},
                {"GET /api/jobs/j/stems/harmony", {text_answer(502, "<html></html>")}}});
  EXPECT_EQ(call_error(*app_, "qb_cloud_save", {{"jobId", "j"}, {"what", "zip"}, {"dest", dest.string()}}),
            "Still rendering (HTTP 409 Conflict)");
  EXPECT_EQ(read_file(dest), "the old package") << "a failed save keeps the earlier file";
  EXPECT_EQ(call_ok(*app_, "qb_cloud_save", {{"jobId", "j"}, {"what", "zip"}, {"dest", dest.string()}}), dest.string());
  EXPECT_EQ(read_file(dest), "new zip");
  // A save does not parse an error page as the account call does: the HTML body gives a general
  // text with the status, not "Bad response".
  EXPECT_EQ(call_error(*app_, "qb_cloud_save", {{"jobId", "j"}, {"what", "harmony"}, {"dest", dest.string()}}),
            "download failed (HTTP 502 Bad Gateway)");
  const std::string missing = (dir_ / "no-such-folder" / "a.mp3").string();
  // A missing target folder is an error and is not created on the way.
  EXPECT_TRUE(call_error(*app_, "qb_cloud_save", {{"jobId", "j"}, {"what", "zip"}, {"dest", missing}})
                  .starts_with("Could not save " + missing + ": "));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-folder"));
  // By now one save into this folder has worked and two have failed, so the listing covers
  // leftovers of both outcomes.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dest.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"song.zip"}) << "no temporary file is left behind";
}

TEST_F(StemServiceTest, RenderSendsTheLookOnlyWithALook) {
  set_key("k");
  fake_.script({{"POST /api/jobs/j/render", {json_answer(200, {{"ok", true}})}}});
  // renderVideo is given without a look, so it must be missing from the first body below.
  call_ok(*app_, "qb_review_render", {{"jobId", "j"}, {"artist", "A"}, {"title", "T"}, {"renderVideo", true}});
  call_ok(*app_, "qb_review_render",
          {{"jobId", "j"}, {"artist", "A"}, {"title", "T"}, {"words", {1}}, {"look", {{"font", "x"}}}});
  auto sent = fake_.requests_to("POST", "/api/jobs/j/render");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(FakeStemService::body(sent[0])), json({{"artist", "A"}, {"title", "T"}}));
  // With a look, the fields the caller left out are filled in: render_video is false and both
  // images are null. The caller's renderVideo is called render_video in the body sent.
  EXPECT_EQ(json::parse(FakeStemService::body(sent[1])),
            json({{"artist", "A"}, {"title", "T"}, {"words", {1}}, {"look", {{"font", "x"}}}, {"render_video", false},
                  {"bg_image_base64", nullptr}, {"logo_image_base64", nullptr}}));
}

// curl ends a header line at its LF alone, so a bare CR inside a Set-Cookie value would
// reach the caller, and from there any header the value is sent back in.
TEST(HttpClientCookies, AValueWithALineBreakInsideIsDropped) {
  // Works on the HTTP client alone, without the program, since the raw set_cookies list is what
  // counts here.
  FakeStemService fake;
  fake.script({{"GET /api/tracks", {with_headers(json_answer(200, json::object()), {{"Set-Cookie", "a=1; Path=/"},
                                                                                    {"Set-Cookie", "other/\r1"},
                                                                                    {"Set-Cookie", "b=2"}})}}});
  net::HttpClientOptions options;
  // The fake speaks TLS with a certificate from its own CA, so the client needs that CA's file to
  // accept the connection.
  options.ca_file = fake.ca_file();
  auto client = net::HttpClient::create(options);
  ASSERT_TRUE(client.ok()) << client.error();
  net::HttpRequest request;
  request.url = fake.base() + "/api/tracks";
  auto response = client->send(request);
  ASSERT_TRUE(response.ok()) << response.error();
  // The value with the CR is dropped whole, not cut at the CR. The others keep their attributes
  // and their order.
  EXPECT_EQ(response->set_cookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
}

}  // namespace
}  // namespace tunevane::app::testing
