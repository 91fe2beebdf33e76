// The current karaoke video over plain HTTP on 127.0.0.1, for the web view's media player,
// which cannot stream from the app's own schemes: a long video then starts at once and
// seeks with byte ranges instead of arriving whole. Every path but
// "/<secret>/current" and "/<secret>/stem/<name>" answers 404, the secret being new each
// run and known only to the program's own pages; "/current" means the current video alone
// (the "kjvideo" answers: same statuses, headers and bytes), "/stem/<name>" a stem the
// host fetched to listen to. One thread of its own; any thread may stop it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "host-app/states/audio_state.hpp"

namespace tunevane::shell {

class VideoServer {
 public:
  // Listens on a free port of 127.0.0.1.
  // `stems_dir`: where the stems fetched for listening lie; empty: none are served.
  static Result<std::unique_ptr<VideoServer>> start(std::shared_ptr<app::AudioStatusCells> cells,
                                                    std::filesystem::path stems_dir = {});
  ~VideoServer();  // closes every connection and waits for the thread
  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;

  uint16_t port() const;
  const std::string& secret() const;
  // "http://127.0.0.1:<port>/<secret>": the page adds "/current?gen=<n>".
  std::string base_url() const;

  struct Impl;

 private:
  explicit VideoServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tunevane::shell
