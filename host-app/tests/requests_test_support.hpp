// A show under test for the request and turn commands: the program's states from setup
// on a temporary data folder, a scanned library of karaoke zips, a LAN host link whose
// outbound queue the test reads, and song-length probes that run when the test says.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_test_files.hpp"
#include "common/temp_dir.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "test_support.hpp"

namespace tunevane::app::testing {

// The two Bohemian Rhapsody discs form one version group; SC is the default version.
inline const char* const kRequestLibrary[] = {
    "SC1001-01 - Queen - Bohemian Rhapsody.zip",
    "ZM2002-03 - Queen - Bohemian Rhapsody.zip",
    "ABBA - Waterloo.zip",
    "Toto - Africa.zip",
    "Adele - Hello.zip",
    "Pop/Madonna - Vogue.mp3",
};

class RequestShow : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({events_, make_memory_secret_store()});
    SetupOptions options{dir_ / "data", autosave_period_};
    options.start_duration_probe = start_duration_probe_;
    ASSERT_TRUE(setup(*app_, options).ok());
    for (const char* name : kRequestLibrary) {
      const std::filesystem::path path = library_ / name;
      if (path.extension() == ".zip")
        write_song_zip(path, 20);
      else
        write_file(path, "media");
    }
    Answer scanned = call(*app_, "scan_library_cmd", {{"libraryPath", library_.string()}});
    ASSERT_TRUE(scanned.ok) << scanned.json_text;
    show_ = app_->states().get<LineShowState>();
    files_ = app_->states().get<SongFilesState>();
  }

  // Runs the held song-length probes, and those their ends ask for, until none is left.
  void run_held_probes() {
    for (;;) {
      std::function<void()> probe;
      {
        std::lock_guard lock(held_probes_mutex_);
        if (held_probes_.empty()) return;
        probe = std::move(held_probes_.front());
        held_probes_.erase(held_probes_.begin());
      }
      probe();
    }
  }

  // Messages to phones from here on go to a LAN link the test reads.
  void link_lan() {
    auto [tx, rx] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    lan_rx_ = std::make_unique<Receiver<protocol::HostMessage>>(std::move(rx));
    auto server = app_->states().get<LocalServerState>();
    std::lock_guard lock(server->mutex);
    server->lan_link = std::make_shared<HostLinkHandle>(std::move(tx));
  }
  // The messages queued on the LAN link since the last call, as their wire texts.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (lan_rx_) {
      auto got = lan_rx_->try_recv();
      if (got.status != RecvStatus::Received) break;
      out.push_back(got.value->to_json());
    }
    return out;
  }
  // Only the messages of one type.
  std::vector<std::string> sent_of(const std::string& type) {
    std::vector<std::string> out;
    for (auto& text : sent())
      if (text.starts_with("{\"type\":\"" + type + "\"")) out.push_back(std::move(text));
    return out;
  }

  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : events_->events())
      if (e.name == name) out.push_back(e.payload_json);
    return out;
  }

  nlohmann::json ok(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return call_ok(*app_, command, std::move(args));
  }
  std::string error(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return call_error(*app_, command, std::move(args));
  }

  rotation::SingerId add_singer(const std::string& name) {
    std::lock_guard lock(show_->mutex);
    return show_->show.add_singer(name).singer;
  }
  // The request arguments of one library file, named as the catalog stores it.
  static nlohmann::json song(const std::string& filepath, const std::string& artist, const std::string& title) {
    return {{"songFilepath", filepath}, {"songTitle", title}, {"songArtist", artist}};
  }
  static nlohmann::json with(nlohmann::json args, const nlohmann::json& more) {
    for (auto& [k, v] : more.items()) args[k] = v;
    return args;
  }
  // Labels of the singer's list, front first.
  std::vector<std::string> pocket(const rotation::SingerId& singer) {
    std::lock_guard lock(show_->mutex);
    std::vector<std::string> out;
    if (const auto* e = show_->show.line.entry(singer))
      for (const auto& s : e->pocket) out.push_back(s.label);
    return out;
  }

  // A test that races saves against the show sets it long, so the program's own
  // autosave never joins in.
  std::chrono::milliseconds autosave_period_{3000};
  // Every song-length probe waits until the test runs it: the line updates it sends to
  // the phones then come where the test runs it, never between a command's messages.
  std::function<void(std::function<void()>)> start_duration_probe_ = [this](std::function<void()> probe) {
    std::lock_guard lock(held_probes_mutex_);
    held_probes_.push_back(std::move(probe));
  };
  std::mutex held_probes_mutex_;
  std::vector<std::function<void()>> held_probes_;
  TempDir dir_;
  std::filesystem::path library_ = dir_ / "Karaoke";
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<App> app_;
  std::shared_ptr<LineShowState> show_;
  std::shared_ptr<SongFilesState> files_;
  std::unique_ptr<Receiver<protocol::HostMessage>> lan_rx_;
};

}  // namespace tunevane::app::testing
