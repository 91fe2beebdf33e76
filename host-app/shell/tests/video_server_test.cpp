// The loopback video server over real sockets on 127.0.0.1: byte ranges as the media
// player asks for them, a long video streamed in pieces, and every request that does not
// carry the run's secret, names another path or another host refused.
#include "shell/video_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"

namespace tunevane::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 client connection; requests on it are sent one after another.
class Client {
 public:
  // Connects at once; a refused connection throws and fails the test that made the client.
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  // Sends one request and reads exactly one reply, so the connection is ready for the next. Each
  // header line in extra must end in its own CRLF, because the blank line that closes the head is
  // added straight after it. An empty host stands for the server's own address and port.
  Reply request(const std::string& method, const std::string& target, const std::string& extra = "",
                const std::string& host = "") {
    const std::string h = host.empty() ? fmt_host() : host;
    const std::string text = method + " " + target + " HTTP/1.1\r\nhost: " + h + "\r\n" + extra + "\r\n";
    asio::write(socket_, asio::buffer(text));
    // This read may take in body bytes beyond the blank line; they stay in buffer_ and count
    // towards the body below.
    asio::read_until(socket_, buffer_, "\r\n\r\n");
    std::istream in(&buffer_);
    Reply r;
    std::string line;
    std::getline(in, line);
    // In "HTTP/1.1 206 ..." the three status digits start at offset 9.
    r.status = std::stoi(line.substr(9, 3));
    // getline drops the newline but keeps the carriage return, so the blank line that ends the
    // head reads as "\r".
    while (std::getline(in, line) && line != "\r") {
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Skips the colon and one space and drops the trailing carriage return: "accept-ranges:
      // bytes\r" has its colon at 13 and size 21, which leaves 5 characters from offset 15.
      r.headers[name] = line.substr(colon + 2, line.size() - colon - 3);
    }
    // A HEAD reply names the length of a body that never comes, so waiting for it would hang. For
    // other methods a missing content-length makes stoul throw.
    const size_t length = method == "HEAD" ? 0 : std::stoul(r.headers["content-length"]);
    if (buffer_.size() < length) asio::read(socket_, buffer_, asio::transfer_exactly(length - buffer_.size()));
    r.body.resize(length);
    in.read(r.body.data(), static_cast<std::streamsize>(length));
    return r;
  }
  uint16_t port() const { return socket_.remote_endpoint().port(); }

 private:
  std::string fmt_host() const { return "127.0.0.1:" + std::to_string(port()); }
  // Must stay above socket_, which is built from it and has to be destroyed before it.
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buffer_;
};

class VideoServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use server_ without a null
  // check.
  void SetUp() override {
    auto started = VideoServer::start(cells_);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
  }
  // The i / 251 term shifts the pattern, so it does not simply repeat every 256 bytes: byte 0 is 0
  // but byte 256 is 1. A piece sent from the wrong offset therefore shows up.
  std::string content(size_t size) const {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
  }
  fs::path write(const std::string& name, size_t size) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is handed on.
    std::ofstream(p, std::ios::binary) << content(size);
    return p;
  }
  // The query stays at gen=3 even where a test sets the video with 1 or 2 and still expects 200.
  std::string current() const { return "/" + server_->secret() + "/current?gen=3"; }

  // Members are destroyed in reverse order: the server goes first, then the test's hold on the
  // cells, then the folder with the videos.
  TempDir dir_{"tunevane-video-server"};
  std::shared_ptr<app::AudioStatusCells> cells_ = std::make_shared<app::AudioStatusCells>();
  std::unique_ptr<VideoServer> server_;
};

TEST_F(VideoServerTest, ServesTheCurrentVideoWithByteRangesOnOneConnection) {
  // The upper-case extension must still give video/mp4.
  cells_->current_video.set(app::CurrentVideo{write("Clip.MP4", 1000).string(), 3});
  EXPECT_EQ(server_->base_url(), "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + server_->secret());
  EXPECT_GE(server_->secret().size(), 32u);

  Client client(server_->port());
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    size_t first, count;
  };
  // Of 1000 bytes, the suffix -100 means 900-999, and an end past the file is cut to 999. Of two
  // ranges only the first is answered. A start at the size or a reversed range gives 416 with an
  // empty body, while an unknown unit is ignored and the whole file served.
  const std::vector<Case> cases = {
      {"", 200, "", 0, 1000},
      {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=0-9, 20-29", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-400", 416, "bytes */1000", 0, 0},
      {"items=0-9", 200, "", 0, 1000},
  };
  const std::string all = content(1000);
  for (const Case& c : cases) {
    Reply r = client.request("GET", current(), c.range.empty() ? "" : "range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, all.substr(c.first, c.count)) << c.range;
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    }
    EXPECT_EQ(r.headers["content-type"], "video/mp4");
    EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  }
  // Sent last on the same connection, so it also shows that the replies before it were read to
  // their exact end.
  Reply head = client.request("HEAD", current());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");
}

TEST_F(VideoServerTest, StreamsALongVideoInPiecesAndFollowsTheCurrentVideo) {
  const size_t size = 9u << 20;  // past the size read at once
  cells_->current_video.set(app::CurrentVideo{write("long.mkv", size).string(), 1});
  Client client(server_->port());
  Reply whole = client.request("GET", current());
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-type"], "video/x-matroska");
  EXPECT_EQ(whole.body.size(), size);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(whole.body == content(size));
  Reply tail = client.request("GET", current(), "range: bytes=5000000-\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == content(size).substr(5000000));

  // Neither server nor connection is restarted: the same address must follow the cell to the new
  // file, then give 404 once it is empty.
  cells_->current_video.set(app::CurrentVideo{write("next.avi", 10).string(), 2});
  EXPECT_EQ(client.request("GET", current()).headers["content-type"], "video/x-msvideo");
  cells_->current_video.set(std::nullopt);
  EXPECT_EQ(client.request("GET", current()).status, 404);
}

TEST_F(VideoServerTest, RefusesEverythingButTheCurrentVideoWithTheSecret) {
  const fs::path video = write("clip.mp4", 100);
  write("other.mp4", 100);
  cells_->current_video.set(app::CurrentVideo{video.string(), 1});
  const std::string s = server_->secret();
  std::string wrong = s;
  // Changes only the first character and keeps the length; choosing between a and b ensures that
  // it really differs.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string method, target;
    int status;
  };
  // The near misses cover a secret one character short and one too long. other.mp4 does exist in
  // the folder, so its 404 comes from the path and not from a missing file. A trailing slash after
  // current is accepted.
  const std::vector<Case> cases = {
      {"GET", "/current", 404},
      {"GET", "/" + wrong + "/current", 404},
      {"GET", "/" + s.substr(0, s.size() - 1) + "/current", 404},
      {"GET", "/" + s + "x/current", 404},
      {"GET", "/" + s, 404},
      {"GET", "/" + s + "/", 404},
      {"GET", "/" + s + "/other.mp4", 404},
      {"GET", "/" + s + "/current/../other.mp4", 404},
      {"GET", "/" + s + "/../" + video.filename().string(), 404},
      {"GET", "/" + s + "/Current", 404},
      {"GET", "/" + s + "/current/", 200},
      {"POST", "/" + s + "/current", 405},
  };
  for (const Case& c : cases) {
    // A new connection per case, so a server that closes after refusing cannot upset the next one.
    Client client(server_->port());
    EXPECT_EQ(client.request(c.method, c.target).status, c.status) << c.method << " " << c.target;
  }
  Client client(server_->port());
  // Secret and path are right here; the host header alone must bring the 403.
  EXPECT_EQ(client.request("GET", current(), "", "evil.example:" + std::to_string(server_->port())).status, 403)
      << "a rebound host name";
}

TEST_F(VideoServerTest, EachRunHasItsOwnSecretAndPort) {
  // Both servers run at once over the same cells, so their ports cannot coincide.
  auto other = VideoServer::start(cells_);
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->secret(), server_->secret());
  EXPECT_NE((*other)->port(), server_->port());
}

}  // namespace
}  // namespace tunevane::shell
