#include "audio-engine/player_assembly.hpp"

#include "audio-engine/karaoke_audio_error.hpp"
#include "audio-engine/pitch_tempo_source.hpp"
#include "audio-engine/source_adapters.hpp"
#include "audio-engine/video_audio_source.hpp"
#include "memory_decoder.hpp"
#include "read_ahead_source.hpp"

namespace tunevane::audio {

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
  TRY_ASSIGN(auto sink, create_sink(mixer, settings.hold, settings.fade_in));
  sink->set_volume(settings.volume);
  if (settings.start > Duration::zero()) source = std::make_unique<SkippedSource>(std::move(source), settings.start);
  std::shared_ptr<const std::atomic<std::uint64_t>> gaps;
  if (settings.decode_ahead) {
    auto ahead = std::make_unique<detail::ReadAheadSource>(std::move(source));
    gaps = ahead->underrun_cell();
    source = std::move(ahead);
  }

  std::unique_ptr<SampleSource> chain;
  float speed = 1.0f;
  if (needs_pitch_tempo_stage(settings.pitch, settings.tempo)) {
    chain = std::make_unique<PitchTempoSource>(std::move(source), settings.pitch, settings.tempo);
    speed = played_tempo(settings.tempo);
  } else {
    chain = std::make_unique<Int16ToFloat>(std::move(source));
  }
  if (meter_place != nullptr) {
    MeterHandles handles;
    chain = std::make_unique<LevelMeter>(std::move(chain), handles, speed);
    handles.decoder_gaps = std::move(gaps);
    *meter_place = std::move(handles);
  }
  TRY(sink->append(std::move(chain)));
  return sink;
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

  std::optional<MeterHandles> meter;
  const ChainSettings main_settings{start, volumes.main.value_or(volumes.master), pitch, tempo, true, release.hold,
                                    takeover.fade_in};
  TRY_ASSIGN(auto main, build_player(mixer, std::move(music), main_settings, &meter));

  auto build_stem = [&](const SharedBytes& bytes, float stem_volume) -> std::shared_ptr<Sink> {
    if (!bytes) return nullptr;
    auto decoder = open_decoder(bytes);
    if (!decoder.ok()) return nullptr;
    auto sink = build_player(mixer, std::move(*decoder),
                             {start, stem_volume * volumes.master, pitch, tempo, true, release.hold, takeover.fade_in});
    return sink.ok() ? std::move(*sink) : nullptr;
  };
  SongSinks sinks;
  sinks.start = start;
  sinks.length = length;
  sinks.main = std::move(main);
  sinks.meter = std::move(*meter);
  if (song.has_vocals) sinks.vocals = build_stem(song.vocals, volumes.vocals);
  if (song.has_vocals2) sinks.vocals2 = build_stem(song.vocals2, volumes.vocals2);
  if (takeover.before_start) takeover.before_start();
  return sinks;
}

}  // namespace tunevane::audio
