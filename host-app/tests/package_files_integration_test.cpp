// Downloading packages into the library or for review, and the review itself: preview,
// add and discard. Nothing that was already on disk is lost.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/schema.hpp"
#include "host-app/states/audio_state.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/library_watcher_state.hpp"
#include "stems/package_files.hpp"
#include "zip_fixtures.hpp"

namespace tunevane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Gathers the input in val and emits a character for each six bits ready; bits is how far val must
// be shifted right to reach the next six, and is negative while too few are there. For the single
// byte "M" (77), bits goes from -6 to 2, 77 >> 2 gives 19, which is "T", and bits ends at -4.
std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : bytes) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kAlphabet[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Bits are left over unless the input length is a multiple of three. They are padded with zeros
  // to a full six: for "M", (77 << 8) >> 4 has 16 in its low six bits, which is "Q", and the loop
  // below then fills up to "TQ==".
  if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Shared ground for these tests: one small package is built on disk, and its exact bytes are kept
// in served_, so that a test can script them as the service's answer and later compare a saved
// file with them.
class PackageFilesTest : public StemAppTest {
 protected:
  void SetUp() override {
    StemAppTest::SetUp();
    set_key("k");
    // The .cdg data is eight bytes long, and so is the "CDGDATA2" that serve() scripts as the
    // retitled stream. The lengths must stay equal, because a retitle that changes the length is
    // refused and leaves the package as it was.
    make_zip(dir_ / "served.zip", {{"Song.cdg", "CDGDATA1"}, {"Song.mp3", "mp3"}});
    served_ = read_file(dir_ / "served.zip");
  }
  // The package is binary and the script is JSON, so the body travels as base64.
  json zip_answer() const { return {{"status", 200}, {"body_b64", base64(served_)}}; }
  // Scripts the three requests a download can lead to: the job record, the package and the
  // retitle. The last part of the record's output_key names the file when the job has no artist
  // and title.
  void serve(const std::string& job, const json& job_record) {
    fake_.script({{"GET /api/jobs/" + job, {json_answer(200, job_record)}},
                  {"GET /api/jobs/" + job + "/download", {zip_answer()}},
                  {"POST /api/retitle", {text_answer(200, "CDGDATA2")}}});
  }
  fs::path pending() const { return data_dir() / "Quillbox Pending"; }
  // A directory iterator gives no fixed order, hence the sort. Subfolders are listed as well, and
  // a folder that does not exist throws, so callers that can't be sure of it check first.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string served_;
};

// Follows one job through the whole review. Each step relies on the state the one before it left,
// so the order of the calls matters.
TEST_F(PackageFilesTest, AReviewedPackageIsRetitledPreviewedAndAdded) {
  // Artist and title have to be known before the download: they give the package its "QB-0001 -
  // Ann - Song" name, and without a track name no retitle happens.
  call_ok(*app_, "qb_set_track_meta", {{"jobId", "j1"}, {"artist", "Ann"}, {"title", "Song"}});
  serve("j1", {{"output_key", "jobs/j1/out.zip"}});
  const fs::path saved = pending() / "QB-0001 - Ann - Song.zip";
  EXPECT_EQ(call_ok(*app_, "qb_cloud_download", {{"jobId", "j1"}, {"dest", "pending"}}), saved.string());
  // Both effects of the retitle show here: the members take the zip's name, and the .cdg holds the
  // service's new bytes while the .mp3 is carried over.
  EXPECT_EQ(zip_members(saved), (MemberList{{"QB-0001 - Ann - Song.cdg", hex("CDGDATA2")}, {"QB-0001 - Ann - Song.mp3", hex("mp3")}}))
      << "a review download is retitled before the answer";
  EXPECT_EQ(call_ok(*app_, "qb_local_state"), json({{"j1", "pending"}}));
  EXPECT_EQ(call_ok(*app_, "qb_pending_path", {{"jobId", "j1"}}), saved.string());

  // Adding needs a library; a file of the target name there is never replaced.
  EXPECT_EQ(call_error(*app_, "qb_pending_add_to_library", {{"jobId", "j1"}}),
            "No karaoke library folder is set — scan your library first (Library tab → Choose Folder…)");
  const fs::path library = dir_ / "library";
  set_library(library);
  // A folder is no package, but it holds the name: the package takes a number.
  write_file(library / "Quillbox" / "QB-0001 - Ann - Song.zip" / "inside", "kept");
  const fs::path added = library / "Quillbox" / "QB-0001 - Ann - Song (2).zip";
  EXPECT_EQ(call_ok(*app_, "qb_pending_add_to_library", {{"jobId", "j1"}}), added.string());
  EXPECT_EQ(read_file(library / "Quillbox" / "QB-0001 - Ann - Song.zip" / "inside"), "kept");
  EXPECT_TRUE(fs::exists(added));
  // Adding takes the file out of the review folder, so there is no second copy to keep in step.
  EXPECT_TRUE(names_in(pending()).empty());
  EXPECT_EQ(call_ok(*app_, "qb_local_state"), json({{"j1", "library"}}));
  // Adding again is no error: it answers with the path of the package already in the library, and
  // makes no "(3)".
  EXPECT_EQ(call_ok(*app_, "qb_pending_add_to_library", {{"jobId", "j1"}}), added.string());
  EXPECT_EQ(call_error(*app_, "qb_pending_path", {{"jobId", "j1"}}),
            "This track isn't waiting for review — download it for review first");
  EXPECT_EQ(call_error(*app_, "qb_preview_main", {{"jobId", "j1"}}), "This track isn't waiting for review");
  // Discard applies to a package under review only. For one already added it succeeds without
  // touching the library file.
  EXPECT_EQ(call_ok(*app_, "qb_pending_discard", {{"jobId", "j1"}}), nullptr);
  EXPECT_TRUE(fs::exists(added));
}

// Calls preview_pending directly instead of through a command, so that the test holds the
// receiving end of the audio channel and can look at what was sent.
TEST_F(PackageFilesTest, APreviewPlaysThePackageOutsideTheRotation) {
  serve("j2", {{"output_key", "p.zip"}});
  const std::string path = call_ok(*app_, "qb_cloud_download", {{"jobId", "j2"}, {"dest", "pending"}});
  auto [tx, rx] = make_bounded_channel<AudioCommand>(4);
  AudioState audio{tx, nullptr};
  Status s = preview_pending(*app_->states().get<DbState>(), *app_->states().get<LibraryWatcherState>(), audio, "j2");
  ASSERT_TRUE(s.ok()) << s.error();
  // try_recv does not wait, so the command must already be in the channel when preview_pending
  // returns.
  auto sent = rx.try_recv();
  ASSERT_EQ(sent.status, RecvStatus::Received);
  const auto& play = std::get<AudioCommand::Play>(sent.value->value);
  EXPECT_EQ(play.path, path);
  EXPECT_TRUE(play.preview) << "its end completes no turn";
  EXPECT_FALSE(play.context.has_value());
  EXPECT_FALSE(play.turn.has_value());
  EXPECT_EQ(play.crossfade_secs, 0.0);
  { auto drop = std::move(rx); }
  // The block above moves the receiver into a local that ends at once, which closes the channel.
  // The same preview now fails on sending, and that error has to reach the caller.
  EXPECT_EQ(preview_pending(*app_->states().get<DbState>(), *app_->states().get<LibraryWatcherState>(), audio, "j2").error(),
            "Audio thread unavailable: sending on a closed channel");
  // A failed preview leaves the package under review, so it can still be discarded, and discarding
  // deletes the file.
  EXPECT_EQ(call_ok(*app_, "qb_pending_discard", {{"jobId", "j2"}}), nullptr);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PackageFilesTest, ALibraryDownloadNeverReplacesAnotherJobsPackage) {
  const fs::path library = dir_ / "library";
  set_library(library);
  // This file has no record tying it to j3; it merely holds the name that j3's output_key ends in.
  write_file(library / "Quillbox" / "out.zip", "job zero's package");
  serve("j3", {{"output_key", "jobs/j3/out.zip"}});
  // Without a "dest" the download goes to the library. The last part of "jobs/j3/out.zip" is
  // "out.zip", which is taken, so the first free number, 2, is added.
  EXPECT_EQ(call_ok(*app_, "qb_cloud_download", {{"jobId", "j3"}}), (library / "Quillbox" / "out (2).zip").string());
  EXPECT_EQ(read_file(library / "Quillbox" / "out.zip"), "job zero's package");
  EXPECT_EQ(read_file(library / "Quillbox" / "out (2).zip"), served_) << "no track name: no retitle";
  // The job's own file is replaced by its next download.
  EXPECT_EQ(call_ok(*app_, "qb_cloud_download", {{"jobId", "j3"}, {"dest", "Pending"}}),
            (library / "Quillbox" / "out (2).zip").string())
      << "only the exact text \"pending\" asks for review";
  // The second download wrote over the job's own "out (2).zip"; a listing with "out (3).zip" would
  // mean that it was treated as a stranger's file.
  EXPECT_EQ(names_in(library / "Quillbox"), (std::vector<std::string>{"out (2).zip", "out.zip"}));
}

// Both calls want the same name for the same job. Were each to pick its name without regard to the
// other, one could land on "out (2).zip" and the job would own two files.
TEST_F(PackageFilesTest, TwoDownloadsOfOneJobAtOnceLeaveOnePackage) {
  const fs::path library = dir_ / "library";
  set_library(library);
  // The service keeps the package back until both calls have asked for it, or for a few
  // seconds: calls that run side by side both ask before either has a file, while calls
  // taken one at a time cost only the wait.
  json held = zip_answer();
  // The hold ends at two requests or after three seconds, so calls that are run strictly in turn
  // still finish, well inside the 60 second wait below.
  held["hold"] = {{"until", 2}, {"seconds", 3}};
  fake_.script({{"GET /api/jobs/j8", {json_answer(200, {{"output_key", "jobs/j8/out.zip"}})}},
                {"GET /api/jobs/j8/download", {held}}});
  PendingCall first = start_call(*app_, "qb_cloud_download", json{{"jobId", "j8"}});
  PendingCall second = start_call(*app_, "qb_cloud_download", json{{"jobId", "j8"}});
  const fs::path package = library / "Quillbox" / "out.zip";
  for (const PendingCall* call : {&first, &second}) {
    Answer a = call->wait(60s);
    ASSERT_TRUE(a.ok) << a.json_text;
    EXPECT_EQ(a.value(), package.string()) << "the later download replaces the job's own file";
  }
  EXPECT_EQ(names_in(library / "Quillbox"), std::vector<std::string>{"out.zip"});
  EXPECT_EQ(read_file(package), served_);
  // Two requests show that the second call really downloaded again, and was not simply answered
  // with the first one's file.
  EXPECT_EQ(fake_.requests_to("GET", "/api/jobs/j8/download").size(), 2u);
}

// The target name is already filled when the download fails. The old content must survive, and the
// listing shows that neither a partial file nor a numbered one is left beside it.
TEST_F(PackageFilesTest, AFailedDownloadKeepsTheGoodPackage) {
  const fs::path library = dir_ / "library";
  set_library(library);
  call_ok(*app_, "qb_set_track_meta", {{"jobId", "j4"}, {"artist", "A"}, {"title", "T"}});
  const fs::path target = library / "Quillbox" / "QB-0001 - A - T.zip";
  write_file(target, "the good package");
  fake_.script({{"GET /api/jobs/j4", {json_answer(200, {{"output_key", "x.zip"}})}},
                {"GET /api/jobs/j4/download", {text_answer(500, "broken")}}});
  EXPECT_EQ(call_error(*app_, "qb_cloud_download", {{"jobId", "j4"}}), "Download failed (HTTP 500)");
  EXPECT_EQ(read_file(target), "the good package");
  EXPECT_EQ(names_in(library / "Quillbox"), std::vector<std::string>{"QB-0001 - A - T.zip"});
}

// What the service sends is checked as the player would open it: anything that is not
// a whole song is refused and kept nowhere, as a file or as a row.
TEST_F(PackageFilesTest, ADamagedPackageIsRefusedAndKeptNowhere) {
  const fs::path library = dir_ / "library";
  set_library(library);
  call_ok(*app_, "qb_set_track_meta", {{"jobId", "jd"}, {"artist", "A"}, {"title", "T"}});
  // A readable zip with a song file in it, so the missing .cdg is the one thing to refuse it for.
  make_zip(dir_ / "no-cdg.zip", {{"Song.mp3", "mp3"}, {"notes.txt", "n"}});
  // Deflated, so the body stays small while the member is past the player's limit.
  python("import sys,zipfile\n"
         "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
         "z.writestr(\"Song.cdg\",bytes(16*1024*1024+1)); z.writestr(\"Song.mp3\",b\"mp3\"); z.close()",
         {(dir_ / "huge-cdg.zip").string()});
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"not a zip", "<html>Service unavailable</html>"},
      {"cut short", served_.substr(0, served_.size() / 2)},
      {"no .cdg", read_file(dir_ / "no-cdg.zip")},
      {"member over the limit", read_file(dir_ / "huge-cdg.zip")},
  };
  for (const Case& c : cases) {
    // Both destinations are tried with every body, as a damaged package must not slip in by either
    // way.
    for (const char* dest : {"library", "pending"}) {
      fake_.script({{"GET /api/jobs/jd", {json_answer(200, {{"output_key", "jobs/jd/out.zip"}})}},
                    {"GET /api/jobs/jd/download", {{{"status", 200}, {"body_b64", base64(c.body)}}}}});
      const std::string refused = call_error(*app_, "qb_cloud_download", {{"jobId", "jd"}, {"dest", dest}});
      // Only the start of the message is fixed; the reason in the parentheses differs from case to
      // case.
      EXPECT_TRUE(refused.starts_with("The service sent a damaged package (")) << c.what << ", " << dest << ": " << refused;
      for (const fs::path& folder : {library / "Quillbox", pending()}) {
        // A refused download need not have created the folder, and listing a missing one would
        // throw.
        if (fs::exists(folder)) {
          EXPECT_TRUE(names_in(folder).empty()) << c.what << ", " << dest << ": " << folder;
        }
      }
      EXPECT_EQ(call_ok(*app_, "qb_local_state"), json::object()) << c.what;
    }
  }
  // The job has artist and title, so a good package would have been retitled; the refusal has to
  // come before that.
  EXPECT_TRUE(fake_.requests_to("POST", "/api/retitle").empty());
  // Reads the table itself, because qb_local_state leaves out rows that lead to no usable file,
  // and so would hide a row written for a refused package.
  auto conn = catalog::open_catalog_db((data_dir() / "karaoke_catalog.db").string());
  ASSERT_TRUE(conn.ok());
  auto rows = conn->query_int64("SELECT COUNT(*) FROM qb_local_files");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->value_or(-1), 0);
}

// A retitle that fails after the download still leaves the package, and the windows
// hear of it whether the command waited for it (review) or not (library).
TEST_F(PackageFilesTest, AFailedRetitleIsToldToTheWindows) {
  call_ok(*app_, "qb_set_track_meta", {{"jobId", "jr"}, {"artist", "A"}, {"title", "T"}});
  auto retitle_failures = [this] {
    std::vector<json> out;
    for (const auto& e : events_->events())
      if (e.name == "qb-retitle-failed") out.push_back(json::parse(e.payload_json));
    return out;
  };
  // Review comes first, while no library is set; the library is set for the second round only.
  // Each round adds one event to the same list.
  for (const char* dest : {"pending", "library"}) {
    if (std::string_view(dest) == "library") set_library(dir_ / "library");
    fake_.script({{"GET /api/jobs/jr", {json_answer(200, {{"output_key", "o.zip"}})}},
                  {"GET /api/jobs/jr/download", {zip_answer()}},
                  {"POST /api/retitle", {text_answer(500, "the renderer is down")}}});
    const std::string saved = call_ok(*app_, "qb_cloud_download", {{"jobId", "jr"}, {"dest", dest}});
    EXPECT_TRUE(fs::exists(saved)) << dest;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The library command may answer before its retitle has failed, so the event is polled for:
    // one in the first round, two in the second, for at most 30 seconds.
    while (retitle_failures().size() < (std::string_view(dest) == "pending" ? 1u : 2u) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(retitle_failures().empty()) << dest;
    // The last event belongs to this round. Should the second one never come, this is still the
    // first, and its path in the review folder does not match saved.
    const json told = retitle_failures().back();
    EXPECT_EQ(told["jobId"], "jr");
    EXPECT_EQ(told["path"], saved);
    EXPECT_EQ(told["error"], "retitle failed (HTTP 500): the renderer is down");
  }
  // Two downloads, two events: no failure is reported twice.
  EXPECT_EQ(retitle_failures().size(), 2u);
}

TEST_F(PackageFilesTest, ALibraryDownloadTakesTheReviewCopyAway) {
  call_ok(*app_, "qb_set_track_meta", {{"jobId", "j5"}, {"artist", "A"}, {"title", "T"}});
  serve("j5", {{"output_key", "o.zip"}});
  call_ok(*app_, "qb_cloud_download", {{"jobId", "j5"}, {"dest", "pending"}});
  ASSERT_EQ(names_in(pending()).size(), 1u);
  const fs::path library = dir_ / "library";
  set_library(library);
  // The library has its own names, so the copy under review does not force a "(2)" here.
  EXPECT_EQ(call_ok(*app_, "qb_cloud_download", {{"jobId", "j5"}}), (library / "Quillbox" / "QB-0001 - A - T.zip").string());
  EXPECT_TRUE(names_in(pending()).empty());
}

TEST_F(PackageFilesTest, AJobThatIsNotReadyDownloadsNothing) {
  // The records have no usable file name at the end of output_key: an empty last part, "..", a
  // backslash, a number, a null, no key at all, and a record that is not even an object.
  for (const json& record : {json{{"output_key", "jobs/1/"}}, json{{"output_key", "jobs/.."}}, json{{"output_key", "a\\b"}},
                             json{{"output_key", 5}}, json{{"output_key", nullptr}}, json::object(), json::array()}) {
    fake_.script({{"GET /api/jobs/j6", {json_answer(200, record)}}, {"GET /api/jobs/j6/download", {zip_answer()}}});
    EXPECT_EQ(call_error(*app_, "qb_cloud_download", {{"jobId", "j6"}, {"dest", "pending"}}),
              "Track is not ready to download yet")
        << record.dump();
  }
  // The record is judged before anything is prepared, so not even the review folder is made.
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_TRUE(fake_.requests_to("GET", "/api/jobs/j6/download").empty());
  // The service still answers with the last unusable record, yet the message is about the library:
  // for a library download the missing folder is reported first.
  EXPECT_EQ(call_error(*app_, "qb_cloud_download", {{"jobId", "j6"}}),
            "No karaoke library folder is set — scan your library first (Library tab → Choose Folder…)");
}

TEST_F(PackageFilesTest, StoredNamesCannotPointOutsideTheFolders) {
  // This file lies one level above the review folder, so "../secret.zip" joined to that folder
  // would reach a file that exists.
  write_file(data_dir() / "secret.zip", "x");
  // A folder with a package's name: a check that merely asks whether the path exists would accept
  // it.
  fs::create_directories(pending() / "dir.zip");
  auto conn = catalog::open_catalog_db((data_dir() / "karaoke_catalog.db").string());
  ASSERT_TRUE(conn.ok());
  for (const char* name : {"../secret.zip", "dir.zip", "..", ""}) {
    ASSERT_TRUE(record_local_file(*conn, "j7", name).ok());
    // The row is stored, but the job is reported as having no file at all.
    EXPECT_EQ(call_ok(*app_, "qb_local_state"), json::object()) << name;
    // Any refusal with a text will do; its wording is left open.
    EXPECT_EQ(call_error(*app_, "qb_pending_add_to_library", {{"jobId", "j7"}}).empty(), false);
  }
}

}  // namespace
}  // namespace tunevane::app::testing
