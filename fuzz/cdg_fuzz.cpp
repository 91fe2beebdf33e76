// The CD+G interpreter reads packets straight from song files: any bytes are played to
// the end, and back from the start, and drawn.
#include <cstdint>
#include <memory>
#include <vector>

#include "audio-engine/cdg_player.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  auto player = tunevane::audio::load_cdg_packets(bytes);
  if (!player.ok() || !player->has_value()) return 0;
  tunevane::audio::CdgPlayer& p = **player;
  p.advance_to(p.duration() / 2);
  p.advance_to(p.duration() + 1);
  (void)p.render_rgba();
  p.advance_to(0.01);
  (void)p.render_rgba();
  return 0;
}
