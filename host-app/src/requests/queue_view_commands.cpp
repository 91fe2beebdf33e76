// get_singer_queue (the songs of some singers: playing, queued, sung tonight, with what
// a group song still waits for) and set_duplicate_policy.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "common/json_writer.hpp"
#include "host-app/states.hpp"
#include "request_command_parts.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {
namespace {

using rotation::LineSong;
using rotation::MemberWaitKind;
using Files = std::map<std::string, SongFileInfo>;

// The title a wait text shows: the index's, else the part of the label after " - ".
std::string format_song_label(const Files& files, const LineSong& song) {
  if (auto it = files.find(song.song_id.to_string()); it != files.end()) return it->second.title;
  const size_t dash = song.label.find(" - ");
  return dash == std::string::npos ? song.label : song.label.substr(dash + 3);
}

// Labels of the member's songs before the group song, front first; none when the
// group song is not in the list.
std::optional<std::vector<std::string>> songs_before(const Files& files, const rotation::LineEntry& entry,
                                                     const rotation::RequestId& group) {
  std::vector<std::string> labels;
  for (const LineSong& song : entry.pocket) {
    if (song.request_id == group) return labels;
    labels.push_back(format_song_label(files, song));
  }
  return std::nullopt;
}

std::string wait_text(const rotation::LineShow& show, const Files& files, const rotation::GroupStatus& status,
                      const rotation::MemberWait& wait, const std::vector<rotation::RequestId>& groups) {
  const std::string fallback = rotation::describe_member_wait({wait}).front();
  const rotation::LineEntry* entry = show.line.entry(wait.member);
  if (!entry) return fallback;
  switch (wait.kind) {
    case MemberWaitKind::LeadSongsFirst:
    case MemberWaitKind::MemberSongsFirst:
    case MemberWaitKind::Paused: {
      auto before = songs_before(files, *entry, status.id);
      const bool paused = wait.kind == MemberWaitKind::Paused;
      if (!before || before->empty()) return fallback;
      const std::string joined = fmt::format("{}", fmt::join(*before, ", "));
      return paused ? fmt::format("{} \u2014 paused; {}", entry->name, joined)
                    : fmt::format("{} \u2014 {}", entry->name, joined);
    }
    case MemberWaitKind::SoloTurnFirst:
      for (const LineSong& song : entry->pocket)
        if (std::find(groups.begin(), groups.end(), song.request_id) == groups.end())
          return fmt::format("{} \u2014 {} (solo turn this round)", entry->name, format_song_label(files, song));
      return fallback;
    case MemberWaitKind::SingingNow:
      if (show.line.in_progress)
        return fmt::format("{} \u2014 {} (singing now)", entry->name, format_song_label(files, show.line.in_progress->song));
      return fallback;
    default: return fallback;
  }
}

struct GroupState {
  bool ready = true;
  std::vector<std::string> waiting_on;
};

std::map<rotation::RequestId, GroupState> group_states(const rotation::LineShow& show, const Files& files) {
  const std::vector<rotation::RequestId> groups = rotation::group_waits(show.line);
  std::map<rotation::RequestId, GroupState> out;
  for (const rotation::GroupStatus& status : rotation::slot_views(show.line)) {
    GroupState& state = out[status.id];
    state.ready = status.ready;
    for (const auto& wait : status.waits) state.waiting_on.push_back(wait_text(show, files, status, wait, groups));
  }
  return out;
}

class QueueWriter {
 public:
  QueueWriter(const rotation::LineShow& show, const Files& files) : show_(show), files_(files) {
    groups_ = group_states(show, files);
    w_.begin_array();
  }

  void song(const LineSong& song, const char* status, bool is_group) {
    if (!listed_.insert(song.request_id).second) return;
    auto info = files_.find(song.song_id.to_string());
    const bool found = info != files_.end();
    begin(song.request_id.to_string(), song.song_id.to_string(), found ? info->second.title : song.label,
          found ? info->second.artist : "", status, is_group);
    w_.key("group_ready");
    const GroupState* group = nullptr;
    if (is_group) {
      auto it = groups_.find(song.request_id);
      group = it == groups_.end() ? nullptr : &it->second;
      w_.bool_value(group ? group->ready : true);
    } else {
      w_.null_value();
    }
    waiting(group ? group->waiting_on : std::vector<std::string>{});
  }

  void completed(const rotation::PerformedSong& done) {
    auto info = files_.find(done.song_id.to_string());
    const bool found = info != files_.end();
    begin("", done.song_id.to_string(), found ? info->second.title : "Unknown Song", found ? info->second.artist : "",
          "Completed", done.singer_ids.size() >= 2);
    w_.key("group_ready").null_value();
    waiting({});
  }

  std::string take() {
    w_.end_array();
    return w_.take();
  }

 private:
  void begin(const std::string& request_id, const std::string& song_id, const std::string& title,
             const std::string& artist, const char* status, bool is_group) {
    w_.begin_object();
    w_.key("request_id").string_value(request_id);
    w_.key("song_id").string_value(song_id);
    w_.key("song_title").string_value(title);
    w_.key("song_artist").string_value(artist);
    w_.key("status").string_value(status);
    w_.key("is_group").bool_value(is_group);
  }
  void waiting(const std::vector<std::string>& texts) {
    w_.key("group_waiting_on").begin_array();
    for (const auto& t : texts) w_.string_value(t);
    w_.end_array();
    w_.end_object();
  }

  const rotation::LineShow& show_;
  const Files& files_;
  std::map<rotation::RequestId, GroupState> groups_;
  std::set<rotation::RequestId> listed_;
  JsonWriter w_{1024};
};

bool any_of(const std::vector<rotation::SingerId>& ids, const std::set<rotation::SingerId>& wanted) {
  return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return wanted.contains(id); });
}

std::string singer_queue(const rotation::LineShow& show, const Files& files, const std::set<rotation::SingerId>& wanted) {
  const rotation::Line& line = show.line;
  QueueWriter out(show, files);
  if (line.in_progress && any_of(line.in_progress->performers, wanted))
    out.song(line.in_progress->song, "Playing", line.in_progress->performers.size() != 1);
  for (const auto* list : {&line.slots, &line.pause_queue})
    for (const rotation::Slot& slot : *list) {
      if (slot.is_block()) {
        const auto& block = slot.as_block();
        if (std::any_of(block.seats.begin(), block.seats.end(), [&](const auto& e) { return wanted.contains(e.singer); }))
          out.song(block.song, "Queued", true);
      }
      for (const rotation::LineEntry& entry : slot.entries()) {
        if (!wanted.contains(entry.singer)) continue;
        for (const LineSong& song : entry.pocket) out.song(song, "Queued", line.pending_group(song.request_id) != nullptr);
      }
    }
  for (const rotation::PerformedSong& done : show.performed_log.entries)
    if (any_of(done.singer_ids, wanted)) out.completed(done);
  return out.take();
}

Outcome get_singer_queue(CommandCall& call) {
  std::set<rotation::SingerId> wanted;
  for (const std::string& text : call.arg<std::vector<std::string>>("singerIds")) {
    std::optional<rotation::SingerId> id = rotation::SingerId::parse(text);
    if (!id) return Error{invalid_id_text("singer_id", text)};
    wanted.insert(*id);
  }
  auto show = call.state<LineShowState>();
  auto files = call.state<SongFilesState>();
  std::lock_guard show_lock(show->mutex);
  std::lock_guard files_lock(files->mutex);
  return JsonText{singer_queue(show->show, files->files, wanted)};
}

Outcome set_duplicate_policy(CommandCall& call) {
  const std::string& mode = call.arg<std::string>("mode");
  rotation::DuplicatePolicy policy;
  if (mode == "off") {
    policy = rotation::DuplicatePolicy::off();
  } else if (mode == "session") {
    policy = rotation::DuplicatePolicy::session_ban();
  } else if (mode == "cooldown") {
    const uint32_t minutes = call.optional_arg<uint32_t>("minutes").value_or(120);
    policy = rotation::DuplicatePolicy::cooldown(std::max<uint32_t>(minutes, 1));
  } else {
    return Error{fmt::format("Unknown duplicate policy mode: {}", mode)};
  }
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  show->show.duplicate_policy = policy;
  return nullptr;
}

}  // namespace

void install_queue_view_commands(CommandBodies& bodies) {
  bodies.set_now("get_singer_queue", get_singer_queue);
  bodies.set_now("set_duplicate_policy", set_duplicate_policy);
}

}  // namespace tunevane::app
