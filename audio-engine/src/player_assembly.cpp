#include "audio-engine/player_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio-engine/karaoke_audio_error.hpp"
#include "audio-engine/pitch_tempo_source.hpp"
#include "audio-engine/source_adapters.hpp"
#include "audio-engine/video_audio_source.hpp"
#include "memory_decoder.hpp"
#include "read_ahead_source.hpp"

namespace tunevane::audio {
namespace {

// Input frames a pitch and tempo stage reads before the place a chain starts at, so that
// every window overlapping that place holds the song rather than the priming silence.
constexpr std::uint64_t kStageLeadFrames = 2048;

// The shortest duration that holds `frames` whole frames at `rate`.
Duration duration_of(std::uint64_t frames, std::uint32_t rate) {
  const auto ns = (static_cast<unsigned __int128>(frames) * 1'000'000'000u + rate - 1) / rate;
  return Duration(static_cast<Duration::rep>(ns));
}

// The first part of a chain, the slow part of a late start: the decoded song skipped to
// where the chain starts (less a stage's lead), decoding ahead.
struct ChainStart {
  std::unique_ptr<DecodedSource> source;
  detail::ReadAheadSource* ahead = nullptr;  // `source`, when it decodes ahead
  std::shared_ptr<const std::atomic<std::uint64_t>> gaps;
  bool stage = false;
  std::uint64_t lead_frames = 0;
};

ChainStart begin_chain(std::unique_ptr<DecodedSource> source, const ChainSettings& settings) {
  ChainStart chain;
  chain.stage = needs_pitch_tempo_stage(settings.pitch, settings.tempo);
  const std::uint32_t rate = std::max<std::uint32_t>(source->sample_rate(), 1);
  const std::uint64_t start_frames = samples_before(settings.start, rate, 1);
  if (chain.stage) chain.lead_frames = std::min(start_frames, kStageLeadFrames);
  if (start_frames > chain.lead_frames) {
    source = std::make_unique<SkippedSource>(std::move(source), duration_of(start_frames - chain.lead_frames, rate));
  }
  if (settings.decode_ahead) {
    auto ahead = std::make_unique<detail::ReadAheadSource>(std::move(source));
    chain.ahead = ahead.get();
    chain.gaps = ahead->underrun_cell();
    source = std::move(ahead);
  }
  chain.source = std::move(source);
  return chain;
}

// The song moved on by `extra` while the chains were built: the chain starts that much later.
void skip_more(ChainStart& chain, Duration extra) {
  const std::uint64_t samples = samples_before(extra, chain.source->sample_rate(), chain.source->channels());
  if (samples == 0) return;
  if (chain.ahead) chain.ahead->discard(samples);
  else chain.source->skip(samples);
}

// A new stage answers its priming first, and then the lead: dropped here, on the building
// thread, so that the chain sounds at once and at the place it was asked for. A rebuilt
// chain that began with the stage's near-silence would leave a gap behind the old chain's
// fade, and then start with a step.
void drop_stage_lead(SampleSource& stage, std::uint64_t lead_frames, float tempo) {
  std::uint64_t left = stage_output_frames_before(lead_frames, tempo) * stage.channels();
  std::vector<float> scratch(4096);
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    const std::size_t got = stage.read(scratch.data(), want);
    left -= got;
    if (got < want) return;
  }
}

Result<std::shared_ptr<Sink>> finish_chain(const MixerHandle& mixer, ChainStart chain, const ChainSettings& settings,
                                           std::optional<MeterHandles>* meter_place) {
  TRY_ASSIGN(auto sink, create_sink(mixer, settings.hold, settings.fade_in));
  sink->set_volume(settings.volume);
  std::unique_ptr<SampleSource> link;
  float speed = 1.0f;
  if (chain.stage) {
    link = std::make_unique<PitchTempoSource>(std::move(chain.source), settings.pitch, settings.tempo);
    drop_stage_lead(*link, chain.lead_frames, settings.tempo);
    speed = played_tempo(settings.tempo);
  } else {
    link = std::make_unique<Int16ToFloat>(std::move(chain.source));
  }
  if (meter_place != nullptr) {
    MeterHandles handles;
    link = std::make_unique<LevelMeter>(std::move(link), handles, speed);
    handles.decoder_gaps = std::move(chain.gaps);
    *meter_place = std::move(handles);
  }
  TRY(sink->append(std::move(link)));
  return sink;
}

}  // namespace

Result<std::unique_ptr<DecodedSource>> open_decoder(const SharedBytes& bytes) {
  return detail::open_memory_decoder(bytes);
}

Result<std::unique_ptr<DecodedSource>> open_music_source(const KaraokeSource& song) {
  if (song.is_video()) {
    TRY_ASSIGN(auto video, VideoAudioSource::open(song));
    return std::unique_ptr<DecodedSource>(std::move(video));
  }
  return open_decoder(song.music);
}

bool needs_pitch_tempo_stage(float pitch, float tempo) { return !(pitch == 0.0f && tempo == 1.0f); }

Result<std::shared_ptr<Sink>> build_player(const MixerHandle& mixer, std::unique_ptr<DecodedSource> source,
                                           const ChainSettings& settings, std::optional<MeterHandles>* meter_place) {
  if (mixer.expired()) return Error(KaraokeAudioError::playback("NoDevice"));
  return finish_chain(mixer, begin_chain(std::move(source), settings), settings, meter_place);
}

Result<SongSinks> build_song(const MixerHandle& mixer, const KaraokeSource& song, Duration start, float pitch,
                             float tempo, const SongVolumes& volumes, const SongTakeover& takeover) {
  TRY_ASSIGN(auto music, open_music_source(song));
  // A start past the end plays nothing either way; held at the end, the position the
  // player shows stays the song's length.
  const std::optional<Duration> length = music->total_duration();
  if (length && start > *length) start = *length;
  const std::shared_ptr<Mixer> output = mixer.lock();
  if (!output) return Error(KaraokeAudioError::playback("NoDevice"));
  // Each sink would start as soon as its chain is built, and a stem's skip to the start
  // decodes that much of the stem: the stems would lag the accompaniment by the time that
  // takes. All of them wait on one hold instead, released once the last chain is built.
  struct Release {
    Mixer& mixer;
    std::uint64_t hold;
    ~Release() { mixer.release(hold); }
  } const release{*output, output->new_hold()};

  const float main_volume = volumes.start_silent ? 0.0f : volumes.master;
  ChainSettings settings{start, main_volume, pitch, tempo, true, release.hold, takeover.fade_in};
  ChainStart main = begin_chain(std::move(music), settings);
  struct Stem {
    ChainStart chain;
    float volume;
  };
  std::optional<Stem> stems[2];
  const SharedBytes* stem_bytes[2] = {song.has_vocals ? &song.vocals : nullptr, song.has_vocals2 ? &song.vocals2 : nullptr};
  const float stem_levels[2] = {volumes.vocals, volumes.vocals2};
  for (int i = 0; i < 2; ++i) {
    if (!stem_bytes[i] || !*stem_bytes[i]) continue;
    // A stem that cannot be decoded is left out; the song plays without it.
    auto decoder = open_decoder(*stem_bytes[i]);
    if (decoder.ok()) stems[i] = Stem{begin_chain(std::move(*decoder), settings), stem_levels[i] * volumes.master};
  }

  Duration extra = takeover.catch_up ? std::max(takeover.catch_up(), Duration::zero()) : Duration::zero();
  if (length) extra = std::min(extra, std::max(*length - start, Duration::zero()));
  if (extra > Duration::zero()) {
    skip_more(main, extra);
    for (auto& stem : stems)
      if (stem) skip_more(stem->chain, extra);
  }

  std::optional<MeterHandles> meter;
  TRY_ASSIGN(auto main_sink, finish_chain(mixer, std::move(main), settings, &meter));
  SongSinks sinks;
  sinks.start = start + extra;
  sinks.length = length;
  sinks.main = std::move(main_sink);
  sinks.meter = std::move(*meter);
  for (int i = 0; i < 2; ++i) {
    if (!stems[i]) continue;
    ChainSettings stem_settings = settings;
    stem_settings.volume = volumes.start_silent ? 0.0f : stems[i]->volume;
    auto sink = finish_chain(mixer, std::move(stems[i]->chain), stem_settings, nullptr);
    if (sink.ok()) (i == 0 ? sinks.vocals : sinks.vocals2) = std::move(*sink);
  }
  if (takeover.before_start) takeover.before_start(release.hold);
  return sinks;
}

}  // namespace tunevane::audio
