/*
 * Answers the two commands that show the singer line: the full view with slots, waits and the song
 * in progress, and a plain list of singers. Both copy what they need under the locks and write the
 * JSON after releasing them, so the text work does not hold up other commands. For the full view
 * the data goes from the locked states through build_answer into a LineViewAnswer, and from there
 * to write_answer. The sources handed over at installation supply song durations and may ask for
 * missing ones.
 */
#include "host-app/line_view_commands.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "common/json_writer.hpp"
#include "host-app/app.hpp"
#include "host-app/states.hpp"

namespace tunevane::app {
namespace {

using rotation::LineSlotView;

// Everything the answer shows, copied out under the locks so that the text is written
// after they are released.
struct LineViewAnswer {
  bool auto_remove_empty = false;
  std::vector<LineSlotView> slots;
  std::vector<LineSlotView> pause_queue;
  std::optional<rotation::NowPlaying> in_progress;
  bool show_applause = false;
  uint32_t current_applause = 0;
  std::vector<std::string> hidden_avatar_accounts;
};

// The returned function holds a reference to the map, so it may be used only while the map lives
// and its lock is held. build_answer keeps it local for that reason.
rotation::SongInfoLookup song_info(const std::map<std::string, SongFileInfo>& files) {
  return [&files](const std::string& song_id) -> std::optional<rotation::SongInfo> {
    auto it = files.find(song_id);
    if (it == files.end()) return std::nullopt;
    return rotation::SongInfo{it->second.title, it->second.artist};
  };
}

double playback_position(App& app) {
  auto audio = app.states().get<AudioState>();
  // Without audio state or cells the position is 0, so the estimate treats the current song as
  // just begun.
  return audio && audio->cells ? audio->cells->position.get() : 0.0;
}

LineViewAnswer build_answer(const rotation::LineShow& show, const std::map<std::string, SongFileInfo>& files,
                            const LineViewSources& sources, double playback_secs) {
  const rotation::Line& line = show.line;
  const rotation::SongInfoLookup lookup = song_info(files);
  const rotation::WaitEstimate waits = rotation::estimate_wait_secs(line, sources.song_duration, playback_secs);
  const rotation::LineViewContext rows(show, lookup);

  LineViewAnswer answer;
  answer.auto_remove_empty = line.auto_remove_empty;
  const auto views = rotation::line_view(line);
  for (size_t i = 0; i < views.size(); ++i) {
    // The index i is used for both views and line.slots, so line_view must keep the slots' order
    // and number. Only a slot that sings the turn in progress gets a current turn.
    const rotation::Turn* current =
        line.in_progress && rotation::sings_turn(line.slots[i], *line.in_progress) ? &*line.in_progress : nullptr;
    // A slot past the end of the estimates gets no wait at all instead of 0: with three views and
    // two waits, the third has none.
    std::optional<uint32_t> wait = i < waits.waits.size() ? std::optional<uint32_t>(waits.waits[i]) : std::nullopt;
    answer.slots.push_back(rows.build(views[i], current, wait));
  }
  // Paused slots are not about to sing, so they carry neither a current turn nor a wait.
  for (const auto& view : rotation::slot_view_list(line.pause_queue))
    answer.pause_queue.push_back(rows.build(view, nullptr, std::nullopt));
  if (line.in_progress) answer.in_progress = rotation::now_playing(line, *line.in_progress, lookup);
  answer.show_applause = show.show_applause;
  answer.current_applause = show.current_applause;
  answer.hidden_avatar_accounts = show.all_hidden_avatar_accounts();
  return answer;
}

std::string write_answer(const LineViewAnswer& answer) {
  JsonWriter w(4096);
  w.begin_object();
  w.key("auto_remove_empty").bool_value(answer.auto_remove_empty);
  rotation::serialize_line_slot_view(w, "slots", answer.slots);
  rotation::serialize_line_slot_view(w, "pause_queue", answer.pause_queue);
  // The key is written in both cases, with null when nobody sings, so a reader can count on it
  // being there.
  w.key("in_progress");
  if (const auto& now = answer.in_progress) {
    w.begin_object();
    w.key("singer_names").begin_array();
    for (const auto& name : now->singer_names) w.string_value(name);
    w.end_array();
    w.key("song_title").string_value(now->song_title);
    w.key("song_artist").string_value(now->song_artist);
    w.key("is_group").bool_value(now->is_group);
    w.key("has_file").bool_value(now->has_file);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("show_applause").bool_value(answer.show_applause);
  w.key("current_applause").uint_value(answer.current_applause);
  w.key("hidden_avatar_accounts").begin_array();
  for (const auto& account : answer.hidden_avatar_accounts) w.string_value(account);
  w.end_array();
  w.end_object();
  return w.take();
}

Outcome get_line_view(CommandCall& call, const LineViewSources& sources) {
  auto show = call.state<LineShowState>();
  auto files = call.state<SongFilesState>();
  auto db = call.state<DbState>();
  auto watcher = call.state<LibraryWatcherState>();
  // Read before any of the four locks is taken, so the audio state is not visited inside them.
  const double playback_secs = playback_position(call.app());

  LineViewAnswer answer;
  {
    // The order every command keeps: show, song files, database, watcher.
    std::lock_guard show_lock(show->mutex);
    std::lock_guard files_lock(files->mutex);
    {
      std::lock_guard db_lock(db->mutex());
      std::lock_guard watcher_lock(watcher->mutex);
      // The callback is optional and runs with all four locks held, so it must not lock any of
      // these again. The inner block then frees the database and watcher before the view is built.
      if (sources.request_durations)
        sources.request_durations(show->show, files->files, db->path(), watcher->library_path);
    }
    // The answer is filled while show and files are still locked, because build_answer reads both
    // by reference.
    answer = build_answer(show->show, files->files, sources, playback_secs);
  }
  return JsonText{write_answer(answer)};
}

Outcome get_singers(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::vector<rotation::SingerRow> rows;
  {
    std::lock_guard lock(show->mutex);
    // singer_rows gives rows that outlive the lock, so the writing below needs no access to the
    // line.
    rows = show->show.line.singer_rows();
  }
  // The size grows with the list: 10 singers give 64 + 800 = 864.
  JsonWriter w(64 + rows.size() * 80);
  w.begin_array();
  for (const auto& row : rows) {
    w.begin_object();
    w.key("id").string_value(row.id.to_string());
    w.key("name").string_value(row.name);
    w.key("is_paused").bool_value(row.paused);
    w.end_object();
  }
  w.end_array();
  return JsonText{w.take()};
}

}  // namespace

void install_line_view_commands(CommandBodies& bodies, LineViewSources sources) {
  // The handler outlives this call, so it owns the sources through a shared pointer; copies of the
  // handler share one unchanging set.
  auto shared = std::make_shared<const LineViewSources>(std::move(sources));
  bodies.set_now("get_line_view", [shared](CommandCall& call) { return get_line_view(call, *shared); });
  bodies.set_now("get_singers", get_singers);
}

}  // namespace tunevane::app
