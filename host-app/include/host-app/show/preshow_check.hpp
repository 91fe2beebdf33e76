// The checklist before the doors open: one line per thing that must be ready tonight
// (library, missing files, outputs, how phones get in, gig, host name, requests,
// duplicate rule, tip links, blocked songs, screens, app update), each with a status, a
// sentence for the host and, where the host can fix it, the front-end place to go.
// The items are a pure function of what was gathered; gathering is the command's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rotation-engine/show_records.hpp"

namespace tunevane::app {

// What only the front end knows.
struct PreShowFrontend {
  std::optional<std::string> saved_karaoke_device;
  std::optional<std::string> selected_gig;
  bool accepting_requests = false;
  bool rotation_window_open = false;
  bool lyrics_window_open = false;
  std::optional<std::string> update_available;
  std::optional<std::string> update_check_error;
};

struct PreShowFacts {
  rotation::DuplicatePolicy duplicate_policy;
  bool has_tip_link = false;
  std::string kj_name;
  size_t blocked_songs = 0;
  bool lan_server_running = false;
  bool cloud_relay_connected = false;
  std::optional<std::string> library_folder;
  bool library_reachable = false;
  uint64_t song_count = 0;
  uint64_t missing_files = 0;
  // Song files the scan found broken (a cut or damaged zip), and the first of them by
  // path: its file name and what is wrong with it.
  uint64_t broken_files = 0;
  std::optional<std::pair<std::string, std::string>> first_broken;
  // MP3 files without their CD+G graphics.
  uint64_t without_graphics = 0;
  std::vector<std::string> karaoke_outputs;
  std::vector<std::string> dj_outputs;
  std::optional<std::string> dj_output_device;
  std::optional<std::string> dj_cue_device;
  PreShowFrontend frontend;
};

struct PreShowCheckItem {
  std::string id;
  std::string label;
  std::string status;  // "pass", "warn" or "fail"
  std::string detail;
  std::optional<std::string> action;

  bool operator==(const PreShowCheckItem&) const = default;
};

// In the checklist's fixed order; the broken-files and no-graphics lines, the two DJ
// device lines and the blocked-songs line appear only when they have something to say.
std::vector<PreShowCheckItem> build_preshow_items(const PreShowFacts& facts);

// Whether the tip handles make at least one link on the phones.
bool offers_tip_link(const rotation::TipConfig& tips);

std::string serialize_preshow_items(const std::vector<PreShowCheckItem>& items);

}  // namespace tunevane::app
