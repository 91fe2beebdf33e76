// The turn commands through the dispatcher on the real line, with a recording audio
// channel: what the audio thread is sent for a new turn, a replay, a request sung now
// and a resumed turn, what the line and the phones get, and each refusal's text.
#include <gtest/gtest.h>

#include <chrono>

#include "host-app/requests/turn_start.hpp"
#include "requests_test_support.hpp"

namespace tunevane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FakeBreakMusic final : public BreakMusic {
 public:
  bool playing() override { return playing_; }
  void stop(double fade_secs) override {
    stops_.push_back(fade_secs);
    playing_ = false;
  }
  bool playing_ = false;
  std::vector<double> stops_;
};

// One audio command as the test reads it.
struct Sent {
  std::string kind;
  float value = 0;  // volume, pitch, tempo or position
  std::optional<AudioCommand::Play> play;
};

class TurnCommands : public testing::RequestShow {
 protected:
  void SetUp() override {
    RequestShow::SetUp();
    audio_ = app_->states().get<AudioState>();
    auto [tx, rx] = make_bounded_channel<AudioCommand>(kAudioCommandCapacity);
    audio_->commands = std::move(tx);
    // The program's own audio thread lives on with the cells it was started with: it would
    // end a "playing" song it has no sound for at its next tick, racing the test.
    audio_->cells = std::make_shared<AudioStatusCells>();
    audio_rx_ = std::make_unique<Receiver<AudioCommand>>(std::move(rx));
    install_turn_commands(app_->commands(), music_);
    set_crossfade(0.0);
  }
  void set_crossfade(double secs) {
    auto completion = app_->states().get<CompletionSettings>();
    std::lock_guard lock(completion->mutex);
    completion->crossfade_secs = secs;
  }
  // The commands sent since the last call, waiting up to `wait` for at least `at_least`.
  std::vector<Sent> audio(size_t at_least = 0, std::chrono::milliseconds wait = 10s) {
    std::vector<Sent> out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto got = out.size() < at_least ? audio_rx_->recv_for(deadline - std::chrono::steady_clock::now())
                                       : audio_rx_->try_recv();
      if (got.status != RecvStatus::Received) break;
      std::visit([&](const auto& c) { out.push_back(describe(c)); }, got.value->value);
    }
    return out;
  }
  static Sent describe(const AudioCommand::Play& p) { return {"Play", static_cast<float>(p.crossfade_secs), p}; }
  static Sent describe(const AudioCommand::SetVolume& c) { return {"SetVolume", c.volume, {}}; }
  static Sent describe(const AudioCommand::SetFadeGain& c) { return {"SetFadeGain", c.gain, {}}; }
  static Sent describe(const AudioCommand::SetPitch& c) { return {"SetPitch", c.semitones, {}}; }
  static Sent describe(const AudioCommand::SetTempo& c) { return {"SetTempo", c.tempo, {}}; }
  static Sent describe(const AudioCommand::Seek& c) { return {"Seek", static_cast<float>(c.position_secs), {}}; }
  static Sent describe(const AudioCommand::Stop&) { return {"Stop", 0, {}}; }
  template <typename C>
  static Sent describe(const C&) { return {"other", 0, {}}; }
  static std::vector<std::string> kinds(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.kind);
    return out;
  }

  void queue(const std::string& singer, const std::string& file, const std::string& artist, const std::string& title) {
    ok("add_song_request", with(song(file, artist, title), {{"singerName", singer}}));
  }
  std::string lib(const std::string& file) const { return (library_ / file).string(); }

  std::shared_ptr<FakeBreakMusic> music_ = std::make_shared<FakeBreakMusic>();
  std::shared_ptr<AudioState> audio_;
  std::unique_ptr<Receiver<AudioCommand>> audio_rx_;
};

TEST_F(TurnCommands, ANewTurnPlaysWithTheSingersPreferenceAndCommits) {
  add_singer("Ann");
  add_singer("Bob");
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  queue("Bob", "Toto - Africa.zip", "Toto", "Africa");
  ok("save_song_pref", {{"singerName", "ann"}, {"artist", "abba"}, {"title", "WATERLOO"}, {"pitch", 2.0}, {"tempo", 0.9}});
  set_crossfade(3.0);
  link_lan();
  (void)sent();

  testing::Answer a = testing::call(*app_, "start_playing");
  EXPECT_EQ(a.json_text, R"({"singer_names":["Ann"],"song_title":"Waterloo","song_artist":"ABBA","is_group":false,"has_file":true})");
  std::vector<Sent> played = audio();
  ASSERT_EQ(kinds(played), std::vector<std::string>{"Play"});
  const AudioCommand::Play& play = *played[0].play;
  EXPECT_EQ(play.path, lib("ABBA - Waterloo.zip"));
  EXPECT_EQ(play.crossfade_secs, 3.0);
  EXPECT_EQ(play.pitch, 2.0f);
  EXPECT_EQ(play.tempo, 0.9f);
  EXPECT_FALSE(play.preview);
  EXPECT_EQ(play.context->singer_names, std::vector<std::string>{"Ann"});
  EXPECT_EQ(music_->stops_, std::vector<double>{3.0});
  std::vector<std::string> messages = sent();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"({"type":"applause_total","count":0})");
  EXPECT_EQ(messages[1], R"({"type":"song_playing","singer_name":"Ann","song_title":"Waterloo"})");
  EXPECT_TRUE(messages[2].starts_with(R"({"type":"rotation_update")"));
  EXPECT_EQ(events("applause-count"), std::vector<std::string>{"0"});
  {
    std::lock_guard lock(show_->mutex);
    ASSERT_TRUE(show_->show.line.in_progress.has_value());
    EXPECT_EQ(show_->show.line.in_progress->song.label, "ABBA - Waterloo");
    EXPECT_EQ(play.turn, show_->show.line.in_progress->song.request_id) << "the song names its turn";
    show_->show.current_applause = 4;
  }

  // Play again while it is in progress: the same song restarts, nothing else moves.
  EXPECT_EQ(testing::call(*app_, "start_playing").json_text, a.json_text);
  EXPECT_EQ(kinds(audio()), std::vector<std::string>{"Play"});
  EXPECT_EQ(events("applause-count").size(), 1u);
  EXPECT_TRUE(events("line-skip-events").empty());
  std::lock_guard lock(show_->mutex);
  EXPECT_EQ(show_->show.current_applause, 4u);
}

TEST_F(TurnCommands, OverBreakMusicTheSongStartsSilentAndFadesIn) {
  add_singer("Ann");
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  audio_->cells->volume.set(0.8f);
  music_->playing_ = true;
  set_crossfade(0.3);
  ok("start_playing");
  // The song, silent, then 30 fade steps of its gain up to full; the host's volume is
  // never moved, so a fade cut short cannot leave later songs quieter.
  std::vector<Sent> sent_audio = audio(31);
  ASSERT_EQ(sent_audio.size(), 31u);
  EXPECT_EQ(sent_audio[0].kind, "Play");
  EXPECT_EQ(sent_audio[0].play->crossfade_secs, 0.0);
  EXPECT_EQ(sent_audio[0].play->fade_gain, 0.0f);
  for (size_t i = 1; i < sent_audio.size(); ++i) EXPECT_EQ(sent_audio[i].kind, "SetFadeGain") << i;
  for (size_t i = 2; i < sent_audio.size(); ++i) EXPECT_GT(sent_audio[i].value, sent_audio[i - 1].value) << i;
  EXPECT_EQ(sent_audio.back().value, 1.0f);
  EXPECT_EQ(audio_->cells->volume.get(), 0.8f);
  EXPECT_EQ(music_->stops_, std::vector<double>{0.3});
}

TEST_F(TurnCommands, ASongWithoutAFileStartsTheTurnSilently) {
  const rotation::SingerId ann = add_singer("Ann");
  {
    std::lock_guard lock(show_->mutex);
    ASSERT_TRUE(show_->show.line.queue_song(ann, {rotation::RequestId::random(), rotation::SongId::random(), "Old - Tune"}).ok());
  }
  link_lan();
  EXPECT_EQ(testing::call(*app_, "start_playing").json_text,
            R"({"singer_names":["Ann"],"song_title":"Old - Tune","song_artist":"","is_group":false,"has_file":false})");
  EXPECT_TRUE(audio().empty());
  EXPECT_TRUE(music_->stops_.empty());
  EXPECT_EQ(sent_of("song_playing"), std::vector<std::string>{R"({"type":"song_playing","singer_name":"Ann","song_title":"Unknown"})"});
}

TEST_F(TurnCommands, RefusalsSayWhyAndLeaveTheLine) {
  {
    auto resume = app_->states().get<ResumeState>();
    std::lock_guard lock(resume->mutex);
    resume->turn = ResumableTurn{{"Ann"}, "Waterloo", "ABBA", true, 10.0, 0, 1};
  }
  EXPECT_EQ(error("start_playing"), "no more singers in the rotation");
  EXPECT_EQ(error("resume_turn"), "Nothing to resume") << "a start forgets the interrupted turn";

  add_singer("Ann");
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  audio_rx_.reset();  // the audio thread is gone
  EXPECT_EQ(error("start_playing"), "Audio thread unavailable: sending on a closed channel");
  std::lock_guard lock(show_->mutex);
  EXPECT_FALSE(show_->show.line.in_progress.has_value());
}

TEST_F(TurnCommands, AGroupTurnPlaysWithItsLeadsPreference) {
  add_singer("Ann");
  add_singer("Bob");
  ok("add_group_song_request_by_names", with(song("Adele - Hello.zip", "Adele", "Hello"), {{"singerNames", {"Ann", "Bob"}}}));
  for (const char* who : {"Ann", "Bob"})
    ok("save_song_pref", {{"singerName", who}, {"artist", "Adele"}, {"title", "Hello"}, {"pitch", who[0] == 'A' ? 1.0 : -3.0}, {"tempo", 1.0}});
  link_lan();
  json now = ok("start_playing");
  EXPECT_EQ(now["is_group"], true);
  const std::vector<Sent> sent_audio = audio();
  ASSERT_EQ(sent_audio.size(), 1u);
  const std::vector<std::string> names = now["singer_names"];
  EXPECT_EQ(sent_audio[0].play->pitch, names.front() == "Ann" ? 1.0f : -3.0f);
  EXPECT_EQ(sent_of("song_playing").at(0), R"({"type":"song_playing","singer_name":")" + names[0] + " + " + names[1] +
                                                 R"(","song_title":"Hello"})");
}

TEST_F(TurnCommands, ARequestSungNowFinishesTheTurnOnStageFirst) {
  add_singer("Ann");
  add_singer("Bob");
  add_singer("Cy");
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  queue("Bob", "Toto - Africa.zip", "Toto", "Africa");
  queue("Cy", "SC1001-01 - Queen - Bohemian Rhapsody.zip", "Queen", "Bohemian Rhapsody");
  queue("Cy", "Adele - Hello.zip", "Adele", "Hello");
  ok("add_group_song_request_by_names", with(song("Pop/Madonna - Vogue.mp3", "Madonna", "Vogue"), {{"singerNames", {"Ann", "Bob"}}}));
  ok("start_playing");  // Ann sings Waterloo
  (void)audio();
  {
    // The audio thread's part: her song started.
    std::lock_guard lock(show_->mutex);
    audio_->cells->sounded_turn.set(show_->show.line.in_progress->song.request_id);
  }
  link_lan();
  auto request_of = [&](const char* name, size_t index) {
    std::lock_guard lock(show_->mutex);
    return show_->show.line.entry(*show_->show.find_singer_by_name(name))->pocket.at(index).request_id.to_string();
  };

  // Refused requests leave Ann singing: nothing is finished or logged for them.
  EXPECT_EQ(error("play_request_now", {{"requestId", rotation::RequestId::random().to_string()}}), "Request not found");
  EXPECT_EQ(error("play_request_now", {{"requestId", request_of("Bob", 1)}}),
            "Group songs can't jump the line directly \u2014 move the singers up instead");
  EXPECT_EQ(error("play_request_now", {{"requestId", "not-an-id"}}).substr(0, 31), "Invalid request_id: `not-an-id`");
  {
    std::lock_guard lock(show_->mutex);
    EXPECT_TRUE(show_->show.line.in_progress.has_value());
    EXPECT_TRUE(show_->show.performed_log.entries.empty());
  }
  EXPECT_TRUE(sent().empty());

  // Cy's second song now: Ann's turn is logged and announced, Hello plays.
  EXPECT_EQ(testing::call(*app_, "play_request_now", {{"requestId", request_of("Cy", 1)}}).json_text,
            R"({"singer_names":["Cy"],"song_title":"Hello","song_artist":"Adele","is_group":false,"has_file":true})");
  const std::vector<Sent> sent_audio = audio();
  ASSERT_EQ(kinds(sent_audio), std::vector<std::string>{"Play"});
  EXPECT_EQ(sent_audio[0].play->path, lib("Adele - Hello.zip"));
  std::vector<std::string> messages = sent();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], R"({"type":"song_completed","singer_names":["Ann"],"artist":"ABBA","title":"Waterloo","applause":0,"was_band":false})");
  EXPECT_EQ(messages[1], R"({"type":"applause_total","count":0})");
  EXPECT_EQ(messages[2], R"({"type":"song_playing","singer_name":"Cy","song_title":"Hello"})");
  std::lock_guard lock(show_->mutex);
  const rotation::Line& line = show_->show.line;
  EXPECT_EQ(show_->show.performed_log.entries.size(), 1u);
  EXPECT_EQ(line.in_progress->song.label, "Adele - Hello");
  EXPECT_TRUE(line.slots.at(0).holds(*show_->show.find_singer_by_name("Cy")));
  EXPECT_EQ(line.entry(*show_->show.find_singer_by_name("Cy"))->pocket.front().label, "Queen - Bohemian Rhapsody");
}

TEST_F(TurnCommands, ARequestSungNowOverAPlayingSongFadesThatSongOutFirst) {
  add_singer("Ann");
  add_singer("Bob");
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  queue("Bob", "Toto - Africa.zip", "Toto", "Africa");
  ok("start_playing");
  (void)audio();
  audio_->cells->play_state.set(PlayState::Playing);
  audio_->cells->volume.set(0.7f);
  set_crossfade(0.03);
  std::string bob_request;
  {
    std::lock_guard lock(show_->mutex);
    bob_request = show_->show.line.entry(*show_->show.find_singer_by_name("Bob"))->pocket.at(0).request_id.to_string();
  }
  ok("play_request_now", {{"requestId", bob_request}});
  // Thirty gain steps down, the gain back, then Bob's song: the host's volume stays.
  const std::vector<Sent> sent_audio = audio(32);
  ASSERT_EQ(sent_audio.size(), 32u);
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(sent_audio[i].kind, "SetFadeGain") << i;
  EXPECT_NEAR(sent_audio[29].value, 0.0f, 1e-6f);
  EXPECT_EQ(sent_audio[30].kind, "SetFadeGain");
  EXPECT_EQ(sent_audio[30].value, 1.0f);
  ASSERT_EQ(sent_audio[31].kind, "Play");
  EXPECT_EQ(sent_audio[31].play->path, lib("Toto - Africa.zip"));
  EXPECT_EQ(sent_audio[31].play->crossfade_secs, 0.0);
  EXPECT_EQ(sent_audio[31].play->fade_gain, 1.0f);
  EXPECT_EQ(sent_audio[31].play->turn->to_string(), bob_request) << "the song names its turn";
  EXPECT_EQ(audio_->cells->volume.get(), 0.7f);
}

// A second song sung now while the first still waits for the song before it to fade
// out: the first was never heard, so its turn goes back to its singer, neither logged
// (which the duplicate rule reads) nor told to the phones as sung.
TEST_F(TurnCommands, ASongSungNowThatNeverSoundedGoesBackToItsSinger) {
  for (const char* name : {"Ann", "Bob", "Cy"}) add_singer(name);
  queue("Bob", "Toto - Africa.zip", "Toto", "Africa");
  queue("Cy", "Adele - Hello.zip", "Adele", "Hello");
  audio_->cells->play_state.set(PlayState::Playing);  // a file played by hand
  set_crossfade(2.0);
  link_lan();
  auto request_of = [&](const char* name) {
    std::lock_guard lock(show_->mutex);
    return show_->show.line.entry(*show_->show.find_singer_by_name(name))->pocket.at(0).request_id.to_string();
  };
  const std::string bob = request_of("Bob");
  ok("play_request_now", {{"requestId", bob}});
  (void)sent();
  ok("play_request_now", {{"requestId", request_of("Cy")}});
  EXPECT_TRUE(sent_of("song_completed").empty());
  {
    std::lock_guard lock(show_->mutex);
    const rotation::LineShow& show = show_->show;
    EXPECT_TRUE(show.performed_log.entries.empty());
    EXPECT_EQ(show.line.in_progress->song.label, "Adele - Hello");
    EXPECT_EQ(show.line.entry(*show.find_singer_by_name("Bob"))->pocket.front().request_id.to_string(), bob);
  }

  // Once Cy's song has sounded, a song sung after it finishes her turn as sung.
  {
    std::lock_guard lock(show_->mutex);
    audio_->cells->sounded_turn.set(show_->show.line.in_progress->song.request_id);
  }
  ok("play_request_now", {{"requestId", bob}});
  EXPECT_EQ(sent_of("song_completed").size(), 1u);
  std::lock_guard lock(show_->mutex);
  ASSERT_EQ(show_->show.performed_log.entries.size(), 1u);
}

// A show ended while a song sung now waits for the old one to fade: the fade gives up,
// so the old show's song never starts in the new one.
TEST_F(TurnCommands, EndingTheShowDuringASongSungNowsFadeKeepsThatSongOut) {
  add_singer("Ann");
  add_singer("Bob");
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  queue("Bob", "Toto - Africa.zip", "Toto", "Africa");
  ok("start_playing");
  (void)audio();
  audio_->cells->play_state.set(PlayState::Playing);
  set_crossfade(2.0);
  std::string bob_request;
  {
    std::lock_guard lock(show_->mutex);
    bob_request = show_->show.line.entry(*show_->show.find_singer_by_name("Bob"))->pocket.at(0).request_id.to_string();
  }
  ok("play_request_now", {{"requestId", bob_request}});
  const uint64_t fading = audio_->cells->fade_generation.load();
  ok("reset_session");
  EXPECT_NE(audio_->cells->fade_generation.load(), fading);
  // Well past the fade's end: its steps stopped at the reset, and no song followed.
  for (const Sent& sent_audio : audio(32, 4s)) EXPECT_NE(sent_audio.kind, "Play");
}

// A singer who is paused, in place or in the pause queue, cannot be put on stage: the
// request is refused before the turn on stage ends, the line moves or a song starts.
TEST_F(TurnCommands, SingNowForAPausedSingerChangesNothing) {
  for (const char* name : {"Ann", "Bob", "Cy", "Dee"}) add_singer(name);
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  queue("Bob", "Toto - Africa.zip", "Toto", "Africa");
  queue("Cy", "Adele - Hello.zip", "Adele", "Hello");
  queue("Dee", "Pop/Madonna - Vogue.mp3", "Madonna", "Vogue");
  ok("start_playing");  // Ann sings Waterloo
  (void)audio();
  {
    std::lock_guard lock(show_->mutex);
    rotation::LineShow& s = show_->show;
    // Bob stands second and waits in the pause queue; Dee, further back, keeps her place.
    ASSERT_TRUE(s.pause(*s.find_singer_by_name("Bob"), utc_now()).ok());
    ASSERT_TRUE(s.pause(*s.find_singer_by_name("Dee"), utc_now()).ok());
  }
  {
    auto resume = app_->states().get<ResumeState>();
    std::lock_guard lock(resume->mutex);
    resume->turn = ResumableTurn{{"Ann"}, "Waterloo", "ABBA", true, 3, 0, 1};
  }
  link_lan();
  rotation::LineShow before;
  {
    std::lock_guard lock(show_->mutex);
    before = show_->show;
  }
  for (const char* name : {"Bob", "Dee"}) {
    SCOPED_TRACE(name);
    std::string request;
    {
      std::lock_guard lock(show_->mutex);
      const rotation::LineShow& s = show_->show;
      request = s.line.entry(*s.find_singer_by_name(name))->pocket.at(0).request_id.to_string();
    }
    EXPECT_FALSE(error("play_request_now", {{"requestId", request}}).empty());
    std::lock_guard lock(show_->mutex);
    EXPECT_EQ(show_->show, before);
  }
  EXPECT_TRUE(audio().empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events("applause-count").size() == 1u) << "only the start of Ann's turn";
  auto resume = app_->states().get<ResumeState>();
  std::lock_guard lock(resume->mutex);
  EXPECT_TRUE(resume->turn.has_value()) << "a refused request keeps the interrupted turn";
}

TEST_F(TurnCommands, AnInterruptedTurnResumesWhereItStopped) {
  add_singer("Ann");
  add_singer("Bob");
  queue("Ann", "ABBA - Waterloo.zip", "ABBA", "Waterloo");
  queue("Bob", "Toto - Africa.zip", "Toto", "Africa");
  ok("save_song_pref", {{"singerName", "Ann"}, {"artist", "ABBA"}, {"title", "Waterloo"}, {"pitch", 5.0}, {"tempo", 1.0}});
  auto store = [&](ResumableTurn turn) {
    auto resume = app_->states().get<ResumeState>();
    std::lock_guard lock(resume->mutex);
    resume->turn = std::move(turn);
  };
  store(ResumableTurn{{"Bob"}, "Waterloo", "ABBA", true, 61.5, -2.0f, 1.2f});
  EXPECT_EQ(error("resume_turn"), "The show has moved on since the crash");
  EXPECT_EQ(error("resume_turn"), "Nothing to resume");
  EXPECT_TRUE(audio().empty());

  store(ResumableTurn{{"Ann"}, "Waterloo", "ABBA", true, 61.5, -2.0f, 1.2f});
  EXPECT_EQ(ok("resume_turn")["song_title"], "Waterloo");
  const std::vector<Sent> sent_audio = audio();
  ASSERT_EQ(kinds(sent_audio), (std::vector<std::string>{"Play", "SetPitch", "SetTempo", "Seek"}));
  EXPECT_EQ(sent_audio[1].value, -2.0f);
  EXPECT_EQ(sent_audio[2].value, 1.2f);
  EXPECT_EQ(sent_audio[3].value, 61.5f);
  EXPECT_EQ(error("resume_turn"), "Nothing to resume");
  store(ResumableTurn{{"Ann"}, "Waterloo", "ABBA", true, 1, 0, 1});
  EXPECT_EQ(error("resume_turn"), "A turn is already in progress");
  EXPECT_EQ(error("resume_turn"), "Nothing to resume");
}

TEST_F(TurnCommands, BroadcastSongCompletedTellsThePhones) {
  link_lan();
  EXPECT_EQ(ok("broadcast_song_completed", {{"singerNames", {"Ann"}}, {"artist", "ABBA"}, {"title", "Waterloo"}}), nullptr);
  std::vector<std::string> messages = sent();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"({"type":"song_completed","singer_names":["Ann"],"artist":"ABBA","title":"Waterloo","applause":0,"was_band":false})");
  EXPECT_TRUE(messages[1].starts_with(R"({"type":"rotation_update")"));
  EXPECT_EQ(messages[2], R"({"type":"applause_total","count":0})");
}

}  // namespace
}  // namespace tunevane::app
