// Finding the song behind a request id anywhere in the line.
#include <gtest/gtest.h>

#include "host-app/catalog_commands.hpp"

namespace tunevane::app {
namespace {

using rotation::Block;
using rotation::LineEntry;
using rotation::LineSong;
using rotation::PendingGroup;
using rotation::RequestId;
using rotation::SingerId;
using rotation::Slot;
using rotation::SongId;

LineSong song() { return LineSong{RequestId::random(), SongId::random(), "a song"}; }

LineEntry entry(const char* name, std::vector<LineSong> pocket, bool paused = false) {
  LineEntry e;
  e.singer = SingerId::random();
  e.name = name;
  e.pocket.assign(pocket.begin(), pocket.end());
  e.paused = paused;
  return e;
}

TEST(FindRequestSongId, SearchesTheTurnTheLineThePauseQueueAndWaitingGroups) {
  const LineSong singing = song(), ann_next = song(), ann_later = song(), block_song = song(), in_block_pocket = song(),
                 paused = song(), idle = song();
  // A group song still waiting: its markers in the members' pockets carry the group's id.
  const LineSong group_song = song();
  const LineSong marker{group_song.request_id, group_song.song_id, group_song.label};
  const PendingGroup waiting{group_song.request_id, group_song, {}, std::nullopt};
  // A group whose markers are gone from every pocket is still found by its own entry.
  const LineSong lone_group_song = song();

  rotation::Line line;
  line.in_progress = rotation::Turn{rotation::TurnKind::solo(), singing, {SingerId::random()}};
  line.slots.push_back(Slot::seat(entry("Ann", {ann_next, ann_later, marker})));
  line.slots.push_back(Slot(Block{block_song.request_id, block_song,
                                  {entry("Bo", {}), entry("Cy", {in_block_pocket})}, std::nullopt}));
  line.pause_queue.push_back(Slot::seat(entry("Di", {paused}, true)));
  line.idle_singers.push_back(Slot::seat(entry("Ed", {idle})));
  line.pending_groups.push_back(waiting);
  line.pending_groups.push_back(PendingGroup{lone_group_song.request_id, lone_group_song, {}, std::nullopt});

  const std::pair<const LineSong*, std::optional<SongId>> cases[] = {
      {&singing, singing.song_id},
      {&ann_next, ann_next.song_id},
      {&ann_later, ann_later.song_id},
      {&marker, group_song.song_id},
      {&block_song, block_song.song_id},
      {&in_block_pocket, in_block_pocket.song_id},
      {&paused, paused.song_id},
      {&lone_group_song, lone_group_song.song_id},
      {&idle, std::nullopt},  // idle singers hold nothing to sing
  };
  for (const auto& [request, expected] : cases)
    EXPECT_EQ(find_request_song_id(line, request->request_id), expected) << request->request_id.to_string();
  EXPECT_EQ(find_request_song_id(line, RequestId::random()), std::nullopt);
}

}  // namespace
}  // namespace tunevane::app
