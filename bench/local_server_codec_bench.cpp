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

// The reader against nlohmann/json's DOM parse of the same rotation update (30 KB at 50 singers),
// taken in turn in every iteration so both see the same machine.
void BM_ReadRotationUpdateAgainstNlohmann(benchmark::State& state) {
  const std::string text = HostMessage(snapshot(static_cast<int>(state.range(0)))).to_json();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto message = HostMessage::from_json(text);
    benchmark::DoNotOptimize(message);
    auto middle = std::chrono::steady_clock::now();
    auto tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree);
    auto end = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(middle - start).count();
    peer += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ratio_to_nlohmann"] = ours / std::max(peer, 1e-12);
}
BENCHMARK(BM_ReadRotationUpdateAgainstNlohmann)->Arg(50);

}  // namespace
