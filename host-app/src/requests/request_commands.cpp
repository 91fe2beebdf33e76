#include "host-app/requests/request_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "catalog/library_paths.hpp"
#include "common/text.hpp"
#include "host-app/catalog_commands.hpp"
#include "host-app/event_names.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/requests/request_file_check.hpp"
#include "host-app/requests/request_queue.hpp"
#include "host-app/states.hpp"
#include "request_command_parts.hpp"

namespace tunevane::app {
namespace {

using rotation::LineShow;
using rotation::LineSong;
using rotation::SingerId;

bool same_name_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string group_success(const std::vector<std::string>& names, const std::string& title) {
  return fmt::format("Added: {} \u2192 {} (queued in each member's list \u2014 sings when it tops all of them)",
                     fmt::join(names, " + "), title);
}

// The request placed earlier under the reservation key, if it was.
std::optional<rotation::RequestId> placed_request(const LineShow& show, const std::string& key) {
  const auto& deliveries = show.line.incoming_order.deliveries;
  auto it = deliveries.find(key);
  if (it == deliveries.end() || !it->second.approved) return std::nullopt;
  return it->second.request_id;
}

// The song of a request the line holds, on stage or queued; none once it is gone.
std::optional<rotation::SongId> placed_song(const LineShow& show, const rotation::RequestId& request) {
  if (const auto& turn = show.line.in_progress; turn && turn->song.request_id == request) return turn->song.song_id;
  if (auto found = show.find_request(request)) return found->second->song_id;
  return std::nullopt;
}

Outcome add_song_request(CommandCall& call) {
  const SongArgs args = song_args(call);
  TRY_ASSIGN(std::string path, file_front(call, args));
  const std::string& name = call.arg<std::string>("singerName");
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  std::optional<SingerId> singer = s.find_singer_by_name(name);
  if (!singer) return Error{fmt::format("Singer not found: {}", name)};
  LineSong song = request_song(args.title, args.artist);
  bool placed_before = false;
  if (auto key = call.optional_arg<std::string>("rotationReservationId")) {
    if (std::optional<rotation::RequestId> earlier = placed_request(s, *key)) {
      // The placed request keeps its song and its file. Sent again with the same song it
      // is told again as placed; with another song, nothing was added.
      if (placed_song(s, *earlier) != std::optional<rotation::SongId>(song.song_id))
        return fmt::format("Already approved: {}", earlier->to_string());
      song.request_id = *earlier;
      placed_before = true;
    } else {
      TRY_ASSIGN(song.request_id, queue_group_or_solo(s, *key, {*singer}, song, std::nullopt, forced(call)));
    }
  } else {
    TRY(queue_solo_request(s, *singer, song, forced(call)));
  }
  if (!placed_before) register_request_file(*call.state<SongFilesState>(), s, song, path, args.title, args.artist);
  const uint32_t spot = spot_number(s.line, *singer);
  send_request_notice(*server, name, song.request_id.to_string(), spot);
  if (auto requester = call.optional_arg<std::string>("requesterName"); requester && !same_name_ascii_ci(*requester, name))
    send_request_notice(*server, *requester, song.request_id.to_string(), spot);
  push_line_update(*server, s);
  return fmt::format("Added: {} \u2192 {} (spot #{} in line)", name, args.title, spot);
}

Outcome add_late_arrival_song_request(CommandCall& call) {
  const SongArgs args = song_args(call);
  TRY_ASSIGN(std::string path, file_front(call, args));
  const std::string& name = call.arg<std::string>("singerName");
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  LineSong song = request_song(args.title, args.artist);
  std::optional<SingerId> singer = s.find_singer_by_name(name);
  const bool arrives = !singer;
  // A refused song must not leave its singer behind: the show as it was comes back.
  const LineShow before = arrives ? s : LineShow{};
  if (arrives) {
    rotation::AddedSinger added = s.add_singer(name);
    if (added.already_present)
      return Error{fmt::format("A singer named \"{}\" is already in the rotation", trim(name))};
    singer = added.singer;
  }
  if (Status queued = queue_solo_request(s, *singer, song, false); !queued.ok()) {
    if (arrives) s = before;
    return Error{queued.error()};
  }
  if (arrives) record_singer_visit(*call.state<DbState>(), name);
  register_request_file(*call.state<SongFilesState>(), s, song, path, args.title, args.artist);
  const uint32_t spot = spot_number(s.line, *singer);
  send_request_notice(*server, name, song.request_id.to_string(), spot);
  push_line_update(*server, s);
  return fmt::format("Added late arrival: {} \u2192 {} (spot #{} in line)", name, args.title, spot);
}

// Trimmed, blanks dropped, each name once (ASCII letters compared without case), the
// first spelling kept.
std::vector<std::string> distinct_member_names(const std::vector<std::string>& given) {
  std::vector<std::string> kept;
  for (const std::string& raw : given) {
    std::string name = trim(raw);
    if (name.empty()) continue;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || same_name_ascii_ci(k, name);
    if (!seen) kept.push_back(std::move(name));
  }
  return kept;
}

// The members' ids, adding the names the show does not know; `added` gets the names
// of the singers added here.
Result<std::vector<SingerId>> member_ids(LineShow& show, const std::vector<std::string>& names,
                                         std::vector<std::string>& added) {
  std::vector<SingerId> ids;
  for (const std::string& name : names) {
    if (std::optional<SingerId> found = show.find_singer_by_name(name)) {
      ids.push_back(*found);
      continue;
    }
    rotation::AddedSinger joined = show.add_singer(name);
    if (joined.already_present) return Error{fmt::format("Could not add singer \"{}\"", name)};
    added.push_back(name);
    ids.push_back(joined.singer);
  }
  return ids;
}

// The group song on the live line, without a reservation; the engine is all or nothing.
Result<rotation::RequestId> add_group_on_line(LineShow& show, const std::vector<SingerId>& ids, const LineSong& song,
                                             std::optional<std::string> band, bool force) {
  TRY(check_request_allowed(show, song, force));
  auto added = show.line.add_group_song(ids, song, std::move(band));
  if (!added.ok()) return Error{group_song_error_text(show, added.error())};
  return *added;
}

void notify_members(LocalServerState& server, const LineShow& show, const std::vector<std::string>& names,
                    const std::vector<SingerId>& ids, const rotation::RequestId& request_id) {
  for (size_t i = 0; i < names.size() && i < ids.size(); ++i)
    send_request_notice(server, names[i], request_id.to_string(), spot_number(show.line, ids[i]));
}

Outcome add_group_song_request_by_names(CommandCall& call) {
  const SongArgs args = song_args(call);
  TRY_ASSIGN(std::string path, file_front(call, args));
  const std::vector<std::string> names = distinct_member_names(call.arg<std::vector<std::string>>("singerNames"));
  if (names.size() < 2) return Error{"A group request needs at least two distinct singer names"};
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  const std::optional<std::string> key = call.optional_arg<std::string>("rotationReservationId");
  // Placed before: nothing to add, not even the singers.
  if (key)
    if (std::optional<rotation::RequestId> earlier = placed_request(s, *key))
      return fmt::format("Already approved: {}", earlier->to_string());
  // A refused request must not leave the singers it brought in: the show as it was
  // comes back, and only a placed request counts their visits.
  const LineShow before = s;
  auto refuse = [&](Error error) -> Outcome {
    s = before;
    return error;
  };
  std::vector<std::string> joined;
  Result<std::vector<SingerId>> members = member_ids(s, names, joined);
  if (!members.ok()) return refuse(Error{members.error()});
  const std::vector<SingerId>& ids = *members;
  LineSong song = request_song(args.title, args.artist);
  std::optional<std::string> band = call.optional_arg<std::string>("bandName");
  if (band) *band = trim(*band);
  if (band && band->empty()) band.reset();
  const bool has_band = band.has_value();
  Result<rotation::RequestId> placed = key ? queue_group_or_solo(s, *key, ids, song, std::move(band), forced(call))
                                           : add_group_on_line(s, ids, song, std::move(band), forced(call));
  if (!placed.ok()) return refuse(Error{placed.error()});
  song.request_id = *placed;
  for (const std::string& name : joined) record_singer_visit(*call.state<DbState>(), name);
  register_request_file(*call.state<SongFilesState>(), s, song, path, args.title, args.artist);
  notify_members(*server, s, names, ids, song.request_id);
  const std::string requester = trim(call.optional_arg<std::string>("requesterName").value_or(""));
  if (!has_band && !requester.empty()) {
    send_group_invites(*server, song.request_id.to_string(), args.title, requester, names);
    nlohmann::ordered_json sent;
    sent["request_id"] = song.request_id.to_string();
    sent["requester"] = requester;
    sent["members"] = names;
    call.app().emit_json_text(kGroupInvitesSentEvent, sent.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  push_line_update(*server, s);
  return group_success(names, args.title);
}

Outcome add_group_song_request(CommandCall& call) {
  const SongArgs args = song_args(call);
  TRY_ASSIGN(std::string path, file_front(call, args));
  std::vector<SingerId> ids;
  for (const std::string& text : call.arg<std::vector<std::string>>("singerIds")) {
    std::optional<SingerId> id = SingerId::parse(text);
    if (!id) return Error{invalid_id_text("singer_id", text)};
    ids.push_back(*id);
  }
  auto show = call.state<LineShowState>();
  auto server = call.state<LocalServerState>();
  std::lock_guard lock(show->mutex);
  LineShow& s = show->show;
  LineSong song = request_song(args.title, args.artist);
  TRY_ASSIGN(song.request_id, add_group_on_line(s, ids, song, std::nullopt, forced(call)));
  register_request_file(*call.state<SongFilesState>(), s, song, path, args.title, args.artist);
  std::vector<std::string> names;
  std::vector<SingerId> named;
  for (const SingerId& id : ids)
    if (std::optional<std::string> name = singer_name(s, id)) {
      names.push_back(*name);
      named.push_back(id);
    }
  notify_members(*server, s, names, named, song.request_id);
  push_line_update(*server, s);
  return group_success(names, args.title);
}

Outcome requeue_request(CommandCall& call) {
  const std::string& singer_text = call.arg<std::string>("singerId");
  const std::string& song_text = call.arg<std::string>("songId");
  std::optional<SingerId> singer = SingerId::parse(singer_text);
  if (!singer) return Error{invalid_id_text("singer_id", singer_text)};
  std::optional<rotation::SongId> song_id = rotation::SongId::parse(song_text);
  if (!song_id) return Error{invalid_id_text("song_id", song_text)};
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  std::string label = "Unknown Song";
  {
    auto files = call.state<SongFilesState>();
    std::lock_guard files_lock(files->mutex);
    if (auto it = files->files.find(song_id->to_string()); it != files->files.end())
      label = fmt::format("{} - {}", it->second.artist, it->second.title);
  }
  LineSong song{rotation::RequestId::random(), *song_id, label};
  TRY(check_request_allowed(show->show, song, true));
  TRY(show->show.line.queue_song(*singer, std::move(song)).to_result());
  push_line_update(*call.state<LocalServerState>(), show->show);
  return "Song requeued \u2014 back in the singer's list";
}

}  // namespace

SongArgs song_args(const CommandCall& call) {
  return {call.arg<std::string>("songFilepath"), call.arg<std::string>("songTitle"), call.arg<std::string>("songArtist")};
}

bool forced(const CommandCall& call) { return call.optional_arg<bool>("forceDuplicate").value_or(false); }

Result<std::string> file_front(CommandCall& call, const SongArgs& song) {
  auto db = call.state<DbState>();
  const std::optional<std::string> root = current_library_root(*call.state<LibraryWatcherState>(), *db);
  TRY_ASSIGN(std::string resolved, catalog::resolve_song_path(song.filepath, root));
  return verify_request_file(call.app(), *db, root, RequestFile{song.filepath, resolved, song.title, song.artist});
}

std::string uuid_fault_text(std::string_view text) {
  return fmt::format(
      "`{}` is not a UUID (32 hexadecimal digits, plain or as 8-4-4-4-12 groups, braced or after \"urn:uuid:\")", text);
}

std::string invalid_id_text(std::string_view what, std::string_view text) {
  return fmt::format("Invalid {}: {}", what, uuid_fault_text(text));
}

void install_request_commands(CommandBodies& bodies) {
  bodies.set_now("add_song_request", add_song_request);
  bodies.set_now("add_late_arrival_song_request", add_late_arrival_song_request);
  bodies.set_now("add_group_song_request_by_names", add_group_song_request_by_names);
  bodies.set_now("add_group_song_request", add_group_song_request);
  bodies.set_now("requeue_request", requeue_request);
  install_replace_command(bodies);
  install_singer_commands(bodies);
  install_singer_order_commands(bodies);
  install_queue_view_commands(bodies);
}

}  // namespace tunevane::app
