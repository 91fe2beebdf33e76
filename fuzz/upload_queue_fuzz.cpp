// The upload queue file is read at every start, after crashes and from copies moved
// between machines. Whatever it holds is refused or read as items that, written back as
// a queue file, read as the same items. Any crash, sanitizer report or broken round
// trip is a finding.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host-app/states/qb_queue_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = tunevane::app::parse_upload_queue(text);
  if (!items.ok()) return 0;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : *items) {
    list.push_back({{"id", item.id},
                    {"path", item.path},
                    {"artist", item.artist},
                    {"title", item.title},
                    {"harmony", item.harmony},
                    {"hq", item.hq},
                    {"online_lyrics", item.online_lyrics},
                    {"title_screen", item.title_screen}});
  }
  const std::string written = nlohmann::json{{"items", list}}.dump();
  auto again = tunevane::app::parse_upload_queue(written);
  if (!again.ok() || *again != *items) {
    std::fprintf(stderr, "the queue does not read back:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
