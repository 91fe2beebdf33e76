// Plays a song's CD+G graphics: 24-byte subcode packets, 300 per second of audio, drawn on a
// `CdgScreen` up to the playback time and rendered as a 300 x 216 RGBA picture. A player has
// no lock of its own: the audio thread keeps it behind its state cell's mutex, the preview
// keeps its own on the preview thread. It never reads the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio-engine/cdg_screen.hpp"
#include "audio-engine/karaoke_source.hpp"
#include "common/result.hpp"

namespace tunevane::audio {

inline constexpr int kCdgPacketsPerSecond = 300;
inline constexpr size_t kCdgPacketBytes = 24;

class CdgPlayer {
 public:
  // Plays packets so that the screen shows time `seconds`: up to packet floor(seconds x 300),
  // at most the packet count. A time before the packets already played starts over from
  // the first packet. Negative and not-a-number times count as 0.
  void advance_to(double seconds);

  // The picture, 259,200 bytes (see `CdgScreen::render_rgba`).
  std::vector<uint8_t> render_rgba() const;
  void render_rgba(std::span<uint8_t, kCdgRgbaBytes> out) const { screen_.render_rgba(out); }
  // The same picture, kept by the player and redrawn only where the screen changed since
  // the last call: the cheap way to take a picture at every frame that `changed`. Valid
  // until the next call or the player's end.
  std::span<const uint8_t, kCdgRgbaBytes> picture();
  // The kept picture when the screen changed and the picture now differs from the last
  // one taken (the first always does); nothing when it reads as before. Clears `changed`.
  // What a frame producer encodes: an instruction that leaves every pixel as it was costs
  // no frame.
  std::optional<std::span<const uint8_t, kCdgRgbaBytes>> changed_picture();

  // Whether the picture may differ from the last one taken. Starts set, so the first frame
  // is always rendered. Frame producers render only when it is set, and clear it.
  bool changed() const { return changed_; }
  void clear_changed() { changed_ = false; }
  // Reads and clears `changed` in one step.
  bool take_changed() {
    bool was = changed_;
    changed_ = false;
    return was;
  }

  uint64_t packet_count() const { return packet_count_; }
  // packet count / 300, the song's CD+G duration in seconds.
  double duration() const { return static_cast<double>(packet_count_) / kCdgPacketsPerSecond; }
  // How many packets have been played (the index of the next one).
  uint64_t next_packet() const { return next_; }
  const CdgScreen& screen() const { return screen_; }

 private:
  friend Result<std::optional<CdgPlayer>> load_cdg_packets(const SharedBytes& cdg);
  CdgPlayer(SharedBytes data, uint64_t packet_count);
  void reset();
  void play_packet(const uint8_t* packet);

  SharedBytes data_;  // shared with the song; only whole packets are read
  uint64_t packet_count_ = 0;
  uint64_t next_ = 0;
  bool changed_ = true;
  CdgScreen screen_;
  std::vector<uint8_t> picture_;  // made on the first `picture`, so players that never ask pay nothing
};

// A player over a song's CD+G bytes (shared, not copied; a tail shorter than a packet is
// ignored). No player when the song has none (null); "CDG error: No CDG data found" when
// there are fewer than 24 bytes.
Result<std::optional<CdgPlayer>> load_cdg_packets(const SharedBytes& cdg);

// The picture of a player, as `CdgPlayer::render_rgba`.
inline std::vector<uint8_t> render_cdg_rgba(const CdgPlayer& player) { return player.render_rgba(); }

}  // namespace tunevane::audio
