// Singer-protocol codec: reading the most common phone frame and writing the largest
// message the host sends often, a rotation update.
#include <benchmark/benchmark.h>

#include <string>

#include "local-server/singer_protocol.hpp"

namespace {

using namespace tunevane::protocol;

constexpr const char* kSubmitRequest =
    R"({"type":"submit_request","song_id":184467,"artist":"Queen","title":"Bohemian Rhapsody","singer_name":"Ann Marie","singer_count":2,"singer_names":["Ann Marie","Bo"],"band_name":null})";

HostMessage::RotationUpdate snapshot(int slots) {
  HostMessage::RotationUpdate update;
  update.is_playing = true;
  update.kj_name = "KJ Max";
  update.on_deck_message = "Next up: get ready!";
  update.tip_methods = {{"Tip", "https://tips.example/kj-max"}};
  for (int i = 0; i < slots; ++i) {
    std::string name = "Singer " + std::to_string(i);
    std::string request = "6f1c2a8e-3b1d-4c2e-9a7f-" + std::to_string(100000000000 + i);
    update.line.push_back({.names = {name},
                           .night_applause = {static_cast<uint32_t>(i * 3)},
                           .account_ids = {i % 3 == 0 ? std::optional<std::string>("acc-" + std::to_string(i)) : std::nullopt},
                           .wait_secs = static_cast<uint32_t>(i * 240)});
    update.singer_queues.push_back({.singer_name = name,
                                    .request_id = request,
                                    .status = i == 0 ? "Playing" : "Queued",
                                    .song_title = "Don't Stop Me Now",
                                    .song_artist = "Queen"});
    update.host_slots.push_back({.request_id = request,
                                 .slot = static_cast<uint32_t>(i),
                                 .singer_name = name,
                                 .is_current = i == 0,
                                 .song_title = "Don't Stop Me Now",
                                 .song_artist = "Queen",
                                 .singer_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"});
    update.taken_song_keys.push_back("9c829edd-44cb-5226-b3c3-c239e9ed6659");
  }
  return update;
}

void BM_ReadSubmitRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto message = parse_singer_frame(kSubmitRequest);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(std::string(kSubmitRequest).size()));
}
BENCHMARK(BM_ReadSubmitRequest);

void BM_WriteRotationUpdate(benchmark::State& state) {
  HostMessage message = snapshot(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = message.to_json();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteRotationUpdate)->Arg(50);

// The local server reads every host snapshot it receives.
void BM_ReadRotationUpdate(benchmark::State& state) {
  std::string text = HostMessage(snapshot(static_cast<int>(state.range(0)))).to_json();
  for (auto _ : state) {
    auto message = HostMessage::from_json(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadRotationUpdate)->Arg(50);

}  // namespace
