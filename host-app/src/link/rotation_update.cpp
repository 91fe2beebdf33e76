#include "host-app/link/rotation_update.hpp"

#include <variant>

#include "host-app/link/host_links.hpp"
#include "rotation-engine/line_views.hpp"

namespace tunevane::app {
namespace {

using protocol::LineSlotSingerView;

std::optional<std::string> account_of(const rotation::LineShow& show, const rotation::SingerId& singer) {
  auto it = show.account_ids.find(singer);
  return it == show.account_ids.end() ? std::nullopt : std::optional<std::string>(it->second);
}

LineSlotSingerView singer_view(const rotation::LineShow& show, const rotation::SlotView& view) {
  LineSlotSingerView out;
  if (const auto* seat = std::get_if<rotation::SeatView>(&view)) {
    out.names = {seat->name};
    out.paused = seat->paused;
    out.account_ids = {account_of(show, seat->singer)};
    return out;
  }
  const auto& block = std::get<rotation::BlockView>(view);
  out.names = block.names;
  out.is_group = true;
  out.paused = block.any_paused;
  out.band_name = block.band_name;
  for (const auto& singer : block.singers) out.account_ids.push_back(account_of(show, singer));
  return out;
}

}  // namespace

protocol::HostMessage build_rotation_update(const rotation::LineShow& show) {
  const rotation::Line& line = show.line;
  protocol::HostMessage::RotationUpdate update;
  const auto waits = rotation::estimate_wait_secs(line, nullptr, 0).waits;
  const auto views = rotation::line_view(line);
  for (size_t i = 0; i < views.size(); ++i) {
    update.line.push_back(singer_view(show, views[i]));
    if (i < waits.size()) update.line.back().wait_secs = waits[i];
  }
  for (const auto& view : rotation::slot_view_list(line.pause_queue)) update.pause_queue.push_back(singer_view(show, view));
  update.is_playing = line.in_progress.has_value();
  update.show_applause = show.show_applause;
  update.hidden_avatar_accounts = show.all_hidden_avatar_accounts();
  for (const auto& [key, label] : show.blocked_songs) update.blocked_song_keys.push_back(key);
  update.on_deck_message = show.on_deck_message;
  update.kj_name = show.kj_name;
  update.max_singers = show.max_singers;
  update.theme = show.singer_theme;
  return update;
}

void push_line_update(LocalServerState& server, const rotation::LineShow& show) {
  send_to_host_links(server, [&] { return build_rotation_update(show); });
}

}  // namespace tunevane::app
