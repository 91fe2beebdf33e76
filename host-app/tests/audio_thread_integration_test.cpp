// The karaoke audio thread driven tick by tick: a clock the test moves, a real mixer the
// test pulls in place of the sound card's thread, real MP3 songs and a real catalog file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio-engine/mixer.hpp"
#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/app.hpp"
#include "host-app/history/performance_history.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/playback/audio_thread.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/states/active_gig_state.hpp"
#include "host-app/states/local_server_state.hpp"
#include "test_support.hpp"

namespace tunevane::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEventSink;
constexpr uint32_t kRate = 8000;

// A tone of `seconds` as an MP3 next to nothing else: a song without graphics or stems.
fs::path mp3_song(const TempDir& dir, const std::string& name, double seconds, double frequency = 440.0) {
  const fs::path path = dir / (name + ".mp3");
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=" + std::to_string(frequency) +
                          ":d=" + std::to_string(seconds) + ":r=" + std::to_string(kRate) +
                          " -ac 1 -c:a libmp3lame -b:a 32k '" + path.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

// Counts the history rows at the moment an event arrives, to show the order of the two.
class HistoryCountingSink final : public EventSink {
 public:
  explicit HistoryCountingSink(std::string db) : db_(std::move(db)) {}
  void deliver(std::string_view name, std::string_view payload) override {
    if (name == "song-completed") {
      auto conn = catalog::Connection::open(db_);
      auto rows = conn->query_int64("SELECT count(*) FROM performance_history");
      rows_at_completion = rows.ok() && *rows ? **rows : -1;
    }
    events.deliver(name, payload);
  }
  std::string db_;
  RecordingEventSink events;
  int64_t rows_at_completion = -2;
};

class AudioThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = (dir_ / "karaoke_catalog.db").string();
    auto conn = catalog::Connection::open(db_path_);
    ASSERT_TRUE(catalog::init_catalog_schema(*conn).ok());
    ASSERT_TRUE(ensure_performance_history_schema(*conn).ok());
    ASSERT_TRUE(conn->exec("INSERT INTO songs (artist, title, filename, filepath, is_default_version) VALUES "
                           "('Queen', 'Tone', 'a', '/a', 0), ('QUEEN', 'tone', 'b', '/b', 1)")
                    .ok());
    sink_ = std::make_shared<HistoryCountingSink>(db_path_);
    app_ = App::create({sink_, make_memory_secret_store()});
    auto gig = std::make_shared<ActiveGigState>();
    gig->gig = ActiveGig{"g7", "Friday"};
    app_->states().manage(gig);
    slot_->fill(app_);
    auto [tx, rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
    commands_ = std::move(tx);
    AudioThreadClock clock{[this] { return now_; }, [](std::chrono::milliseconds) {},
                           [] { return UtcTime(std::chrono::hours(24 * 365 * 56)); }};
    OutputOpener opener = [this](const std::optional<std::string>& name) -> Result<audio::KaraokePlayer> {
      if (name && *name == "missing") return Error{"Playback error: Audio output device not found: missing"};
      mixer_ = std::make_shared<audio::Mixer>(audio::OutputFormat{kRate, 1});
      return audio::karaoke_player_on_mixer(mixer_);
    };
    thread_ = KaraokeAudioThread::open({std::move(rx), cells_, db_path_, show_, slot_, opener, clock});
    ASSERT_NE(thread_, nullptr);
  }

  void send(AudioCommand command) { ASSERT_EQ(commands_.send(std::move(command)), SendStatus::Sent); }

  // 50 ms of output pulled from the mixer, then one tick at the moved clock.
  void step() {
    std::vector<float> block(kRate / 20);
    mixer_->render(block.data(), block.size());
    now_ += kAudioTick;
    thread_->tick();
  }

  // Steps until `done` holds; the songs decode on threads of their own, so how many
  // steps that takes is not fixed.
  template <typename F>
  bool step_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      step();
    }
    return true;
  }

  // A singer with one song, whose turn is in progress with `applause` counted.
  rotation::SongId start_turn(uint32_t applause) {
    std::lock_guard lock(show_->mutex);
    auto& show = show_->show;
    const auto singer = show.add_singer("Ann").singer;
    const rotation::SongId song(uuid_v4());
    EXPECT_TRUE(show.line.queue_song(singer, rotation::LineSong{rotation::RequestId(uuid_v4()), song, "Tone"}).ok());
    EXPECT_TRUE(show.line.start_turn().ok());
    show.current_applause = applause;
    return song;
  }

  int64_t count(const std::string& sql) {
    auto conn = catalog::Connection::open(db_path_);
    auto n = conn->query_int64(sql);
    return n.ok() && *n ? **n : -1;
  }

  std::vector<RecordingEventSink::Event> events(const std::string& name) {
    std::vector<RecordingEventSink::Event> out;
    for (auto& e : sink_->events.events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // The phones' side: a LAN link whose queue the test reads.
  std::shared_ptr<Receiver<protocol::HostMessage>> link_phones() {
    auto [tx, rx] = make_bounded_channel<protocol::HostMessage>(kHostOutboundCapacity);
    auto server = std::make_shared<LocalServerState>();
    server->lan_link = std::make_shared<HostLinkHandle>(std::move(tx));
    app_->states().manage(server);
    return std::make_shared<Receiver<protocol::HostMessage>>(std::move(rx));
  }

  AudioCommand::Play play(const fs::path& path, bool with_context = true) {
    AudioCommand::Play p{path.string(), std::nullopt, 0.0, 0.0f, 1.0f, false, 1.0f, std::nullopt, std::nullopt};
    if (with_context) p.context = PlayContext{" Queen ", "Tone", {"Ann", "  "}, false};
    return p;
  }

  TempDir dir_;
  std::string db_path_;
  std::shared_ptr<HistoryCountingSink> sink_;
  std::shared_ptr<App> app_;
  std::shared_ptr<AppHandleSlot> slot_ = std::make_shared<AppHandleSlot>();
  std::shared_ptr<AudioStatusCells> cells_ = std::make_shared<AudioStatusCells>();
  std::shared_ptr<LineShowState> show_ = std::make_shared<LineShowState>();
  std::shared_ptr<audio::Mixer> mixer_;
  Sender<AudioCommand> commands_;
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<KaraokeAudioThread> thread_;
};

TEST_F(AudioThreadTest, ASongPlayedPastThirtySecondsIsCountedThenAndStopsWithOneZeroMeterEvent) {
  const fs::path song = mp3_song(dir_, "long", 34.0);
  send(play(song));
  step();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Playing);
  EXPECT_FALSE(cells_->is_finished.load());

  ASSERT_TRUE(step_until([&] { return cells_->position.get() >= 29.0; }));
  thread_->wait_for_records();
  EXPECT_EQ(count("SELECT count(*) FROM performance_history"), 0) << "not counted before 30 s";
  EXPECT_EQ(KARAOKE_POSITION_MS.load(), static_cast<uint64_t>(cells_->position.get() * 1000.0));

  ASSERT_TRUE(step_until([&] { return cells_->position.get() >= 30.0; }));
  thread_->wait_for_records();
  // The default version of the two spellings, once; one row per named singer, with the gig.
  EXPECT_EQ(count("SELECT play_count FROM songs WHERE filepath = '/b'"), 1);
  EXPECT_EQ(count("SELECT play_count FROM songs WHERE filepath = '/a'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM performance_history WHERE singer_name = 'Ann' AND artist = 'Queen' "
                  "AND gig_id = 'g7' AND gig_label = 'Friday'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM performance_history"), 1);

  const size_t meters_while_playing = events("meter-levels").size();
  EXPECT_GT(meters_while_playing, 500u);
  send(AudioCommand::Stop{});
  for (int i = 0; i < 5; ++i) step();
  auto meters = events("meter-levels");
  ASSERT_EQ(meters.size(), meters_while_playing + 1) << "one zero event after the stop, then none";
  EXPECT_EQ(nlohmann::json::parse(meters.back().payload_json),
            nlohmann::json::parse(R"({"level_rms":0.0,"level_peak":0.0,"level_bands":[0,0,0,0,0,0,0,0,0,0,0]})"));
  EXPECT_EQ(cells_->play_state.get(), PlayState::Stopped);
  EXPECT_TRUE(cells_->is_finished.load());
  thread_->wait_for_records();
  EXPECT_EQ(count("SELECT play_count FROM songs WHERE filepath = '/b'"), 1) << "counted once only";
  EXPECT_TRUE(events("song-completed").empty()) << "a stop completes nothing";
}

TEST_F(AudioThreadTest, TrackEndCompletesTheTurnRecordsBeforeTheEventAndSendsTheApplause) {
  const rotation::SongId song_id = start_turn(3);
  send(play(mp3_song(dir_, "short", 1.5)));
  ASSERT_TRUE(step_until([&] { return cells_->song_completed.load(); }));
  thread_->wait_for_records();

  EXPECT_EQ(cells_->play_state.get(), PlayState::Stopped);
  EXPECT_TRUE(cells_->is_finished.load());
  auto completed = events("song-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(completed[0].payload_json),
            nlohmann::json::parse(
                R"({"applause":3,"artist":" Queen ","singer_names":["Ann","  "],"title":"Tone","was_band":false})"));
  EXPECT_EQ(sink_->rows_at_completion, 1) << "a short song is recorded at its end, before the event";
  std::lock_guard lock(show_->mutex);
  EXPECT_FALSE(show_->show.line.in_progress.has_value());
  ASSERT_EQ(show_->show.performed_log.entries.size(), 1u);
  EXPECT_EQ(show_->show.performed_log.entries[0].song_id, song_id);
  EXPECT_EQ(show_->show.performed_log.entries[0].applause, 3u);
  EXPECT_EQ(show_->show.current_applause, 0u);
}

TEST_F(AudioThreadTest, APlayThatCannotStartTakesTheTurnBackAndIsNeverReportedAsCompleted) {
  start_turn(4);
  // What the screen showed of the song before: a video, graphics and their last frame.
  cells_->current_video.set(CurrentVideo{"/old.mp4", 3});
  cells_->has_cdg = true;
  cells_->cdg_frame.set("old-frame");
  auto phones = link_phones();
  send(play(dir_ / "missing.mp3"));
  for (int i = 0; i < 5; ++i) step();
  thread_->wait_for_records();

  const std::string message = "Could not play \"" + (dir_ / "missing.mp3").string() + "\": ";
  ASSERT_TRUE(cells_->last_error.get().has_value());
  EXPECT_EQ(cells_->last_error.get()->rfind(message, 0), 0u);
  EXPECT_FALSE(cells_->song_completed.load());
  EXPECT_TRUE(events("song-completed").empty());
  EXPECT_NE(cells_->play_state.get(), PlayState::Playing);
  EXPECT_FALSE(cells_->current_video.get().has_value());
  EXPECT_FALSE(cells_->has_cdg.load());
  EXPECT_EQ(cells_->cdg_player.get(), nullptr);
  EXPECT_FALSE(cells_->cdg_frame.get().has_value());
  // The windows and the phones hear the turn is over.
  auto failed = events("song-start-failed");
  ASSERT_EQ(failed.size(), 1u);
  const nlohmann::json payload = nlohmann::json::parse(failed[0].payload_json);
  EXPECT_EQ(payload["message"], *cells_->last_error.get());
  EXPECT_EQ(payload["singer_names"], nlohmann::json({"Ann", "  "}));
  EXPECT_EQ(payload["title"], "Tone");
  auto update = phones->try_recv();
  ASSERT_EQ(update.status, RecvStatus::Received);
  EXPECT_TRUE(update.value->to_json().starts_with(R"({"type":"rotation_update")"));
  EXPECT_NE(update.value->to_json().find(R"("is_playing":false)"), std::string::npos) << update.value->to_json();
  std::lock_guard lock(show_->mutex);
  EXPECT_FALSE(show_->show.line.in_progress.has_value()) << "the turn was taken back";
  EXPECT_TRUE(show_->show.performed_log.entries.empty());
  EXPECT_EQ(show_->show.current_applause, 0u);
}

// A song knows the turn it was started for. Its end, or its failure, touches that turn
// only: a song sung now can put its turn on stage while the old song is still heard.
TEST_F(AudioThreadTest, ASongsEndOrFailureTouchesOnlyItsOwnTurn) {
  const fs::path short_song = mp3_song(dir_, "short", 1.0);
  struct Case {
    std::string what;
    fs::path path;
    bool own_turn;  // the Play names the turn on stage
    bool by_hand;   // the Play names no turn
    bool turn_stays;
  };
  const std::vector<Case> cases = {
      {"the old song ends under the new turn", short_song, false, false, true},
      {"its own turn's song ends", short_song, true, false, false},
      {"a song played by hand ends", short_song, false, true, false},
      {"the old turn's song fails under the new turn", dir_ / "missing.mp3", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rotation::RequestId on_stage;
    {
      std::lock_guard lock(show_->mutex);
      show_->show = rotation::LineShow{};
      const auto singer = show_->show.add_singer("Ann").singer;
      on_stage = rotation::RequestId::random();
      ASSERT_TRUE(show_->show.line.queue_song(singer, {on_stage, rotation::SongId::random(), "Tone"}).ok());
      ASSERT_TRUE(show_->show.line.start_turn().ok());
    }
    const size_t completed_before = events("song-completed").size();
    AudioCommand::Play p = play(c.path);
    if (!c.by_hand) p.turn = c.own_turn ? on_stage : rotation::RequestId::random();
    send(std::move(p));
    step();
    ASSERT_TRUE(step_until([&] { return cells_->play_state.get() == PlayState::Stopped; }));
    thread_->wait_for_records();
    std::lock_guard lock(show_->mutex);
    EXPECT_EQ(show_->show.line.in_progress.has_value(), c.turn_stays);
    EXPECT_EQ(show_->show.performed_log.entries.size(), c.turn_stays ? 0u : 1u);
    EXPECT_EQ(events("song-completed").size(), completed_before + (c.turn_stays ? 0u : 1u));
  }
}

TEST_F(AudioThreadTest, TwoQuickPitchChangesReRenderOnce350msAfterTheSecond) {
  send(play(mp3_song(dir_, "pitch", 8.0), false));
  ASSERT_TRUE(step_until([&] { return cells_->position.get() > 0.5; }));
  const audio::Sink* before = thread_->player().main_sink.get();
  send(AudioCommand::SetPitch{2.0f});
  step();
  step();  // 100 ms after the first
  send(AudioCommand::SetPitch{9.0f});
  for (int i = 0; i < 7; ++i) step();  // taken, then 300 ms after it
  EXPECT_EQ(thread_->player().main_sink.get(), before);
  step();  // 350 ms
  const audio::Sink* after = thread_->player().main_sink.get();
  EXPECT_NE(after, before);
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(thread_->player().main_sink.get(), after) << "one re-render only";
  EXPECT_EQ(thread_->player().pitch, 6.0f);
  EXPECT_EQ(cells_->pitch.get(), 9.0f);

  // Paused, nothing is rebuilt; a seek while paused plays on from the new place.
  send(AudioCommand::Pause{});
  send(AudioCommand::SetTempo{1.25f});
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(thread_->player().main_sink.get(), after);
  EXPECT_EQ(cells_->play_state.get(), PlayState::Paused);
  send(AudioCommand::Seek{5.0});
  step();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Playing);
  EXPECT_EQ(thread_->player().tempo_in_use, 1.25f);
  ASSERT_TRUE(step_until([&] { return cells_->position.get() > 5.2; }));
  EXPECT_LT(cells_->position.get(), 6.5);
}

TEST_F(AudioThreadTest, FadesNeverLeaveLaterSongsQuieterAndADeviceSwitchKeepsTheSettings) {
  const fs::path song = mp3_song(dir_, "fade", 6.0);
  send(AudioCommand::SetVolume{0.8f});
  send(play(song, false));
  step();
  // A fade cut short by a new song: the new song plays at the user's volume.
  send(AudioCommand::SetFadeGain{0.3f, std::nullopt});
  step();
  EXPECT_FLOAT_EQ(thread_->player().main_sink->volume(), 0.8f * 0.3f);
  EXPECT_FLOAT_EQ(cells_->fade_gain.get(), 0.3f);
  send(play(song, false));
  step();
  EXPECT_FLOAT_EQ(thread_->player().main_sink->volume(), 0.8f);
  EXPECT_EQ(cells_->volume.get(), 0.8f);
  // A song that a fade brings in starts silent; stopped half-way in, the next song is
  // still at the user's volume.
  AudioCommand::Play silent = play(song, false);
  silent.fade_gain = 0.0f;
  send(std::move(silent));
  step();
  EXPECT_EQ(thread_->player().main_sink->volume(), 0.0f);
  EXPECT_EQ(cells_->fade_gain.get(), 0.0f);
  send(AudioCommand::SetFadeGain{0.5f, std::nullopt});
  send(AudioCommand::Stop{});
  send(play(song, false));
  step();
  EXPECT_FLOAT_EQ(thread_->player().main_sink->volume(), 0.8f);

  send(AudioCommand::SetVocalsVolume{0.4f});
  send(AudioCommand::SetPitch{2.0f});
  send(AudioCommand::SetTempo{1.25f});
  send(AudioCommand::SetOutputDevice{"second"});
  step();
  const audio::KaraokePlayer& moved = thread_->player();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Stopped);
  EXPECT_EQ(moved.master_volume, 0.8f);
  EXPECT_EQ(moved.vocals_volume, 0.4f);
  EXPECT_EQ(moved.pitch, 2.0f);
  EXPECT_EQ(moved.tempo, 1.25f);

  send(AudioCommand::SetOutputDevice{"missing"});
  step();
  const std::optional<std::string> refused("Could not switch audio output: Playback error: Audio output device not found: missing");
  EXPECT_EQ(cells_->last_error.get(), refused);
  EXPECT_EQ(thread_->player().master_volume, 0.8f) << "the old output stays";
  // The room still hears the old device: that stays said through the next song and its
  // stop, until a switch goes through.
  send(play(song, false));
  step();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Playing);
  EXPECT_EQ(cells_->last_error.get(), refused);
  send(AudioCommand::Stop{});
  step();
  EXPECT_EQ(cells_->last_error.get(), refused);
  send(AudioCommand::SetOutputDevice{"second"});
  step();
  EXPECT_EQ(cells_->last_error.get(), std::nullopt);
}

// A fade's step, its closing stop or the song it was to start at its end may already be
// on their way when a song starts: they are dropped, not applied to that song.
TEST_F(AudioThreadTest, AFadesCommandsThatASongStartOvertookAreDropped) {
  const fs::path first = mp3_song(dir_, "first", 6.0), second = mp3_song(dir_, "second", 6.0);
  send(play(first, false));
  step();
  const uint64_t fading = cells_->fade_generation.fetch_add(1) + 1;
  send(AudioCommand::SetFadeGain{0.5f, fading});
  step();
  EXPECT_FLOAT_EQ(thread_->player().main_sink->volume(), 0.5f) << "the fade's own song follows it";

  cells_->fade_generation.fetch_add(1);  // the next song starts
  send(play(second, false));
  AudioCommand::Play late = play(first, false);
  late.fade = fading;
  send(AudioCommand::SetFadeGain{0.2f, fading});
  send(AudioCommand::Stop{fading});
  send(std::move(late));
  step();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Playing);
  EXPECT_EQ(thread_->player().path, second.string());
  EXPECT_FLOAT_EQ(thread_->player().main_sink->volume(), 1.0f);
}

TEST_F(AudioThreadTest, CommandsWithNothingLoadedChangeNothing) {
  send(AudioCommand::Pause{});
  send(AudioCommand::Resume{});
  send(AudioCommand::Seek{3.0});
  step();
  EXPECT_EQ(cells_->play_state.get(), PlayState::Stopped);
  EXPECT_TRUE(cells_->is_finished.load());
  EXPECT_TRUE(events("meter-levels").empty());
}

}  // namespace
}  // namespace tunevane::app
