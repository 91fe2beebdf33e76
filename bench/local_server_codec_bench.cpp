// Singer-protocol codec: reading the most common phone frame and writing the largest
// message the host sends often, a rotation update.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "local-server/singer_protocol.hpp"
#include "rotation_snapshot.hpp"

namespace {

using namespace tunevane::protocol;

constexpr const char* kSubmitRequest =
    R"({"type":"submit_request","song_id":184467,"artist":"Queen","title":"Bohemian Rhapsody","singer_name":"Ann Marie","singer_count":2,"singer_names":["Ann Marie","Bo"],"band_name":null})";

HostMessage::RotationUpdate snapshot(int slots) { return tunevane::bench::rotation_snapshot(slots); }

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

namespace {

// Runs `ours` and `peer` in turn, `batch` times each per iteration so that the clock's own
// cost stays small beside a short read, and reports how long ours took against the peer.
template <typename Ours, typename Peer>
void against(benchmark::State& state, size_t bytes, int batch, Ours ours, Peer peer) {
  double ours_time = 0, peer_time = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) ours();
    auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) peer();
    auto end = std::chrono::steady_clock::now();
    ours_time += std::chrono::duration<double>(middle - start).count();
    peer_time += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio_to_nlohmann"] = ours_time / std::max(peer_time, 1e-12);
}

// The reader against nlohmann/json's DOM parse of the same rotation update (30 KB at 50 singers),
// taken in turn in every iteration so both see the same machine.
void BM_ReadRotationUpdateAgainstNlohmann(benchmark::State& state) {
  const std::string text = HostMessage(snapshot(static_cast<int>(state.range(0)))).to_json();
  against(
      state, text.size(), 1,
      [&] {
        auto message = HostMessage::from_json(text);
        benchmark::DoNotOptimize(message);
      },
      [&] {
        auto tree = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(tree);
      });
}
BENCHMARK(BM_ReadRotationUpdateAgainstNlohmann)->Arg(50);

// The same for the phone frame the server reads most.
void BM_ReadSubmitRequestAgainstNlohmann(benchmark::State& state) {
  const std::string text = kSubmitRequest;
  against(
      state, text.size(), 64,
      [&] {
        auto message = parse_singer_frame(text);
        benchmark::DoNotOptimize(message);
      },
      [&] {
        auto tree = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(tree);
      });
}
BENCHMARK(BM_ReadSubmitRequestAgainstNlohmann);

}  // namespace
