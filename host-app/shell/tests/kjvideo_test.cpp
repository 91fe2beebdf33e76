/*
 * Exercises the answers given to requests for the current video and for stem files, without a web
 * server. A test writes a file with a known byte pattern, makes it the current video in the shared
 * status cells, asks with an optional range, and checks status, headers and body. Bodies come in
 * two parts, a prefix already in memory and an optional reader for the remainder, which the helper
 * joins. Stem requests take their folder as an argument instead of using the cells.
 */
#include "shell/kjvideo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"

namespace tunevane::shell {
namespace {

namespace fs = std::filesystem;

std::string header(const VideoAnswer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// Joins the prefix with whatever the reader still delivers. This uses the reader up, so it can
// give the full body only once per answer.
std::string body(VideoAnswer& a) {
  std::string out = a.prefix;
  if (a.rest) {
    char buf[4096];
    for (;;) {
      Result<size_t> n = a.rest->read(buf, sizeof buf);
      EXPECT_TRUE(n.ok());
      // EXPECT does not leave the function, so a failed read has to end the loop here.
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
  }
  return out;
}

class VideoAnswers : public ::testing::Test {
 protected:
  // Each byte is its offset modulo 251, so content reveals position: byte 990 holds 237. As 251 is
  // prime, the pattern does not line up with power-of-two buffers, and a shifted block would be
  // noticed.
  fs::path write(const std::string& name, size_t size) {
    fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
    return p;
  }
  void make_current(const fs::path& p) { cells_.current_video.set(app::CurrentVideo{p.string(), 1}); }
  // The range is what follows "Range:" in a request, and nullopt means that the header was not
  // sent.
  VideoAnswer ask(std::optional<std::string_view> range, std::string_view path = "/current") {
    return answer_video_request(path, range, &cells_);
  }

  TempDir dir_{"tunevane-kjvideo"};
  app::AudioStatusCells cells_;
};

TEST_F(VideoAnswers, RangesOfAThousandByteFile) {
  make_current(write("clip.mp4", 1000));
  struct Case {
    std::optional<std::string_view> range;
    int status;
    std::string content_range;
    size_t bytes;
    // Offset in the file of the first body byte, compared through the pattern; it has no effect
    // when the body is empty.
    size_t first;
  };
  // A suffix range counts from the end, so "-100" starts at 1000 - 100 = 900, and a longer one
  // than the file starts at 0. Ends past the file are cut to 999, and of several ranges only the
  // first is served. Well-formed ranges that select no byte get 416, while text that does not
  // parse, numbers too large included, is treated as if no range had been sent.
  const Case table[] = {
      {std::nullopt, 200, "<none>", 1000, 0},
      {"bytes=0-", 206, "bytes 0-999/1000", 1000, 0},
      {"bytes=-100", 206, "bytes 900-999/1000", 100, 900},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 10, 990},
      {"bytes=-5000", 206, "bytes 0-999/1000", 1000, 0},
      {"bytes=0-9, 20-29", 206, "bytes 0-9/1000", 10, 0},
      {"bytes= +5 - 6 ", 206, "bytes 5-6/1000", 2, 5},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-400", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      // Unusable ranges serve the whole file.
      {"items=0-9", 200, "<none>", 1000, 0},
      {"Bytes=0-9", 200, "<none>", 1000, 0},
      {"bytes=a-9", 200, "<none>", 1000, 0},
      {"bytes=5", 200, "<none>", 1000, 0},
      {"bytes=-", 200, "<none>", 1000, 0},
      {"bytes=+-3", 200, "<none>", 1000, 0},
      {"bytes=0-99999999999999999999", 200, "<none>", 1000, 0},
      {"bytes=0-9\x01", 200, "<none>", 1000, 0},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.range.value_or("(no range)"));
    VideoAnswer a = ask(c.range);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header(a, "content-range"), c.content_range);
    EXPECT_EQ(header(a, "accept-ranges"), "bytes");
    EXPECT_EQ(header(a, "cache-control"), "no-store");
    EXPECT_EQ(header(a, "content-type"), "video/mp4");
    std::string bytes = body(a);
    ASSERT_EQ(bytes.size(), c.bytes);
    // For 416 the length header is left unchecked; the empty body is checked above.
    if (c.status != 416) { EXPECT_EQ(header(a, "content-length"), std::to_string(c.bytes)); }
    if (!bytes.empty()) { EXPECT_EQ(static_cast<unsigned char>(bytes[0]), c.first % 251); }
  }
}

TEST_F(VideoAnswers, PathsAndMissingVideosAnswer404WithoutHeaders) {
  EXPECT_EQ(ask(std::nullopt).status, 404);  // no current video
  make_current(write("clip.webm", 10));
  // Trailing slashes after "/current" are ignored, but an empty path is not taken for it.
  for (std::string_view path : {"/current/", "/current//", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ask(std::nullopt, path).status, path.empty() ? 404 : 200);
  }
  for (std::string_view path : {"/current/x", "/", "/Current"}) {
    SCOPED_TRACE(path);
    VideoAnswer a = ask(std::nullopt, path);
    EXPECT_EQ(a.status, 404);
    EXPECT_TRUE(a.headers.empty());
  }
  // The cell now names a file that was never created: being current is not enough, the file must
  // exist.
  make_current(dir_ / "gone.mp4");
  EXPECT_EQ(ask("bytes=0-").status, 404);
  // Without status cells there is no current video, so a null pointer gives the same 404.
  EXPECT_EQ(answer_video_request("/current", std::nullopt, nullptr).status, 404);
}

// A file of no bytes has no valid position, so even "0-" cannot be met. Without a range it is
// still a normal, empty 200.
TEST_F(VideoAnswers, EmptyFileAnswers416ForEveryRange) {
  make_current(write("empty.mkv", 0));
  EXPECT_EQ(ask(std::nullopt).status, 200);
  for (std::string_view r : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    VideoAnswer a = ask(r);
    EXPECT_EQ(a.status, 416) << r;
    EXPECT_EQ(header(a, "content-range"), "bytes */0");
  }
}

TEST_F(VideoAnswers, LongSpansAreReadInPiecesAndComeOutWhole) {
  // The odd surplus makes the part after the prefix end with less than a full 4096-byte buffer.
  size_t size = kWholeReadLimit + 123457;
  make_current(write("long.avi", size));
  VideoAnswer a = ask("bytes=1-");
  ASSERT_EQ(a.status, 206);
  EXPECT_EQ(a.prefix.size(), kWholeReadLimit) << "only the first piece is read up front";
  ASSERT_NE(a.rest, nullptr);
  // The length covers prefix and remainder together: everything except byte 0.
  EXPECT_EQ(a.content_length(), size - 1);
  std::string bytes = body(a);
  ASSERT_EQ(bytes.size(), size - 1);
  // These offsets are the two ends of the body and the two bytes on either side of the seam
  // between prefix and reader. Body byte i is file byte i + 1, as the range began at 1.
  for (size_t i : {size_t{0}, kWholeReadLimit - 1, kWholeReadLimit, size - 2}) {
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), (i + 1) % 251) << i;
  }
}

TEST_F(VideoAnswers, AFileThatCannotBeReadAnswers500) {
  // A folder opens but does not read.
  fs::create_directory(dir_ / "folder.mp4");
  make_current(dir_ / "folder.mp4");
  VideoAnswer a = ask("bytes=0-");
  // A folder reports a size that a read cannot deliver, or no size at all.
  EXPECT_TRUE(a.status == 500 || a.status == 416) << a.status;
  // Whichever status is given, no bytes may be handed out with it.
  EXPECT_TRUE(a.prefix.empty());
}

TEST(VideoContentType, ByExtensionAfterLowerCasing) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only the last path component counts, and a name that is just ".mp4" is a hidden file without
  // an extension. The ".mp4" of a folder is ignored as well.
  const Case table[] = {
      {"/v/CLIP.MKV", "video/x-matroska"}, {"/v/a.mp4", "video/mp4"},    {"/v/a.M4V", "video/mp4"},
      {"/v/a.avi", "video/x-msvideo"},     {"/v/a.webm", "video/webm"},  {"/v/clip.mov", "application/octet-stream"},
      {"/v/clip", "application/octet-stream"}, {"/v/.mp4", "application/octet-stream"},
      {"/v.mp4/clip", "application/octet-stream"},
  };
  for (const Case& c : table) EXPECT_EQ(video_content_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tunevane::shell

namespace tunevane::shell {
namespace {

// The stems the host fetched to listen to: plain files of their folder, by their name
// alone, with ranges as for videos.
TEST_F(VideoAnswers, StemsAreFilesOfTheirFolderAndNothingElse) {
  const fs::path stems = dir_ / "Quillbox Stems";
  // Creates the stems folder and, inside it, a folder named like a stem, which is asked for below.
  fs::create_directories(stems / "inner.mp3");
  write("outside.mp3", 10);
  // The helper writes into the fixture's folder, so the file is moved from there into the stems
  // folder.
  fs::rename(write("vocals.mp3", 300), stems / "vocals.mp3");
  fs::rename(write("hidden.mp3", 10), stems / ".vocals.mp3.tmp-abc123");
  // The link has an acceptable name and lies in the right folder, so it can be refused only by
  // looking at what kind of file it is.
  fs::create_symlink(dir_ / "outside.mp3", stems / "link.mp3");
  VideoAnswer whole = answer_stem_request("/stem/vocals.mp3", std::nullopt, stems);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "content-type"), "audio/mpeg");
  EXPECT_EQ(body(whole).size(), 300u);
  // The range code is shared in behaviour with videos: from 100 to the last byte, 299, of 300.
  VideoAnswer part = answer_stem_request("/stem/vocals.mp3", "bytes=100-", stems);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(header(part, "content-range"), "bytes 100-299/300");
  // In order: no name, a hidden temporary file, a link, a step to the parent, a folder, a path
  // below it, a missing file and a wrong prefix. All give the same 404, so the answer does not
  // tell why.
  for (std::string_view refused : {"/stem/", "/stem/.vocals.mp3.tmp-abc123", "/stem/link.mp3", "/stem/../outside.mp3",
                                   "/stem/inner.mp3", "/stem/inner.mp3/x.mp3", "/stem/missing.mp3", "/stems/vocals.mp3"})
    EXPECT_EQ(answer_stem_request(refused, std::nullopt, stems).status, 404) << refused;
  // An empty path means that no folder is set.
  EXPECT_EQ(answer_stem_request("/stem/vocals.mp3", std::nullopt, {}).status, 404) << "no folder, no stems";
}

}  // namespace
}  // namespace tunevane::shell
