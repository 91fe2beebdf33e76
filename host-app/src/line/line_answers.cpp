/*
 * Turns line settings into command answers and works out which songs count as taken. A song is
 * compared by a text key made from its file's artist and title, so two files of the same song
 * share one key.
 */
#include "host-app/line_answers.hpp"

#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace tunevane::app {

Outcome percent_result_json(const Result<uint8_t>& result) {
  if (!result.ok()) return Error{result.error()};
  return JsonText{std::to_string(*result)};
}

Outcome alternation_result_json(const Result<rotation::Alternation>& result) {
  if (!result.ok()) return Error{result.error()};
  JsonWriter w;
  w.begin_object();
  w.key("ratio").uint_value(result->ratio);
  w.key("new_per_returning").bool_value(result->new_per_returning);
  w.end_object();
  return JsonText{w.take()};
}

std::optional<std::string> taken_song_keys(const std::map<std::string, SongFileInfo>& files,
                                           const rotation::SongId& song) {
  auto it = files.find(song.to_string());
  if (it == files.end()) return std::nullopt;
  // Artist " Ana Sol " with title "Rain" gives "ana sol - rain".
  return to_lower(trim(it->second.artist)) + " - " + to_lower(trim(it->second.title));
}

std::vector<std::string> collect_taken_song_keys(const rotation::LineShow& show,
                                                 const std::map<std::string, SongFileInfo>& files) {
  std::vector<std::string> keys;
  auto add = [&](const rotation::SongId& song) {
    // A song without file info has no key and is left out.
    if (auto key = taken_song_keys(files, song)) keys.push_back(std::move(*key));
  };
  for (const auto& performed : show.performed_log.entries) add(performed.song_id);
  for (const auto* list : {&show.line.slots, &show.line.pause_queue})
    for (const auto& slot : *list)
      for (const rotation::LineSong* song : rotation::collect_slot_songs(slot)) add(song->song_id);
  if (show.line.in_progress) add(show.line.in_progress->song.song_id);
  // Repeats are kept: a song both performed and waiting appears twice, and a caller that wants
  // each key once must remove them.
  return keys;
}

}  // namespace tunevane::app
