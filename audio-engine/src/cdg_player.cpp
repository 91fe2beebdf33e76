/*
 * Plays a CD+G packet stream onto a screen up to a given time and hands out the resulting picture.
 * load_cdg_packets makes the player, advance_to applies the packets due, and the picture calls
 * then bring picture_ up to date from the screen. Both picture and changed_picture use that one
 * buffer, so a span they return shows new content after the next call.
 */
#include "audio-engine/cdg_player.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "karaoke_source_detail.hpp"

namespace tunevane::audio {
namespace {

constexpr uint8_t kGraphicsCommand = 9;

// floor(seconds x 300) as a packet index: negative and not-a-number times are 0, times
// beyond the index range the largest index.
uint64_t packet_index_at(double seconds) {
  const double p = seconds * kCdgPacketsPerSecond;
  // Negated so that not-a-number, for which every ordering comparison is false, also ends up at 0.
  if (!(p > 0.0)) return 0;
  if (p >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::floor(p));
}

}  // namespace

CdgPlayer::CdgPlayer(SharedBytes data, uint64_t packet_count) : data_(std::move(data)), packet_count_(packet_count) {}

Result<std::optional<CdgPlayer>> load_cdg_packets(const SharedBytes& cdg) {
  if (!cdg) return std::optional<CdgPlayer>();
  if (cdg->size() < kCdgPacketBytes) return cdg_error("No CDG data found");
  // The division drops a cut-off last packet: with 24-byte packets, 50 bytes count as 2.
  return std::optional<CdgPlayer>(CdgPlayer(cdg, cdg->size() / kCdgPacketBytes));
}

void CdgPlayer::reset() {
  screen_.reset();
  next_ = 0;
  changed_ = true;
}

void CdgPlayer::play_packet(const uint8_t* packet) {
  if ((packet[0] & 0x3F) != kGraphicsCommand) return;
  if (screen_.apply(packet[1] & 0x3F, CdgData(packet + 4, 16))) changed_ = true;
}

void CdgPlayer::advance_to(double seconds) {
  // The target is exclusive: at 0.5 seconds it is 150, and packets 0 to 149 have been played.
  const uint64_t target = std::min(packet_index_at(seconds), packet_count_);
  // Packets only draw over what came before, so the way back is a replay from the start.
  if (target < next_) reset();
  const uint8_t* packets = data_->data();
  for (; next_ < target; ++next_) play_packet(packets + next_ * kCdgPacketBytes);
}

std::vector<uint8_t> CdgPlayer::render_rgba() const {
  std::vector<uint8_t> out(kCdgRgbaBytes);
  screen_.render_rgba(std::span<uint8_t, kCdgRgbaBytes>(out.data(), kCdgRgbaBytes));
  return out;
}

std::span<const uint8_t, kCdgRgbaBytes> CdgPlayer::picture() {
  if (picture_.empty()) picture_.resize(kCdgRgbaBytes);
  const std::span<uint8_t, kCdgRgbaBytes> out(picture_.data(), kCdgRgbaBytes);
  screen_.update_rgba(out);
  return out;
}

std::optional<std::span<const uint8_t, kCdgRgbaBytes>> CdgPlayer::changed_picture() {
  if (!take_changed()) return std::nullopt;
  const bool first = picture_.empty();
  if (first) picture_.resize(kCdgRgbaBytes);
  const std::span<uint8_t, kCdgRgbaBytes> out(picture_.data(), kCdgRgbaBytes);
  // update_rgba must run on the first picture too, so it stands before the test of first. That
  // picture goes out even if it equals the zero-filled buffer.
  if (!screen_.update_rgba(out) && !first) return std::nullopt;
  return out;
}

}  // namespace tunevane::audio
