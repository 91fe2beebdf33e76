// libFuzzer target for the LAN server's HTTP request path: the bytes a phone sends on one
// connection are read request by request under the server's own limits and routed as the
// server routes them, in every mode it serves (stub root, app folder, kiosk). Any crash,
// sanitizer report, answer that cannot be written, HEAD answer with a body, or file served
// from outside the app folder is a finding.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "http_session.hpp"
#include "server_context.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tunevane::lan::RequestRoute;
using tunevane::lan::ServerContext;

constexpr std::string_view kSecret = "outside the app folder";

void put_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A small singer app beside a file it must never serve, reached through a symbolic link.
struct AppFolder {
  fs::path base = fs::temp_directory_path() / ("tunevane-http-fuzz-" + std::to_string(::getpid()));
  fs::path app = base / "app";
  std::vector<ServerContext> contexts;

  AppFolder() {
    std::error_code ec;
    fs::remove_all(base, ec);
    put_file(app / "index.html", "<!doctype html><title>app</title>");
    put_file(app / "app.js", "export {};");
    put_file(app / "styles" / "app.css", "body{}");
    put_file(app / "join" / "index.html", "<p>join</p>");
    put_file(base / "secret.txt", kSecret);
    fs::create_symlink(base / "secret.txt", app / "leak.txt", ec);
    fs::create_directory_symlink(base, app / "up", ec);
    auto hub = std::make_shared<tunevane::lan::ServerHub>("fuzz-token");
    for (int mode = 0; mode < 3; ++mode) {
      ServerContext ctx{hub, {}, nullptr};
      ctx.options.service_domain = "tunevane.example";
      if (mode > 0) ctx.options.app_folder = app;
      ctx.options.kiosk = mode == 2;
      contexts.push_back(std::move(ctx));
    }
  }
  ~AppFolder() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

const AppFolder& app_folder() {
  static const AppFolder folder;
  return folder;
}

[[noreturn]] void finding(const char* what, const std::string& answer) {
  std::fprintf(stderr, "%s:\n%s\n", what, answer.c_str());
  std::abort();
}

void check_answer(const tunevane::lan::HttpRequest& request, http::response<http::string_body>& answer) {
  std::ostringstream written;
  written << answer;
  if (!written) finding("the answer cannot be written", written.str());
  if (request.method() == http::verb::head && !answer.body().empty())
    finding("a HEAD answer has a body", written.str());
  if (answer.body().find(kSecret) != std::string::npos)
    finding("a file outside the app folder was served", written.str());
}

// Follows one connection through `ctx` until the server would close it or hand it on.
void follow_connection(std::string_view bytes, const ServerContext& ctx) {
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    tunevane::lan::limit_request_parser(parser);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == http::error::need_more) {
        // Everything the phone sent has been offered: the connection ends here.
        ec = {};
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return;
      } else if (ec) {
        return;
      } else if (used == 0 && !parser.is_done()) {
        return;
      }
    }
    tunevane::lan::HttpRequest request = parser.release();
    RequestRoute route = tunevane::lan::route_request(request, ctx);
    if (route.kind != RequestRoute::Kind::answer) return;  // handed to a WebSocket session
    check_answer(request, route.answer);
    if (!route.answer.keep_alive()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const ServerContext& ctx : app_folder().contexts) follow_connection(bytes, ctx);
  return 0;
}
