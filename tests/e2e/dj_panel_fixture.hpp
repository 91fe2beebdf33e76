// The DJ library panels' tests in the real web view: generated click tracks as WAV files,
// read by a stand-in for the engine's decoder, and a fixture that sets that reader and
// asks the main page for values.
#pragma once

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host-app/states.hpp"
#include "shell_fixture.hpp"

namespace tunevane::e2e {

// Eight seconds of 16-bit stereo with a short 1 kHz click on every beat from 0.25 s.
inline void write_click_wav(const std::filesystem::path& path, double bpm) {
  constexpr uint32_t rate = 44100, frames = rate * 8;
  std::vector<int16_t> pcm(2 * frames, 0);
  for (double t = 0.25; t < 8; t += 60.0 / bpm) {
    const size_t start = static_cast<size_t>(t * rate);
    for (size_t i = 0; i < 441 && start + i < frames; ++i) {
      const double v = 0.8 * std::exp(-static_cast<double>(i) / 80.0) * std::sin(2 * std::numbers::pi * 1000.0 * i / rate);
      pcm[2 * (start + i)] = pcm[2 * (start + i) + 1] = static_cast<int16_t>(v * 32767);
    }
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF....WAVEfmt ", 16);
  const uint32_t header[] = {16, 0x00020001, rate, rate * 4, 0x00100004};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write("data", 4);
  const uint32_t data = frames * 4;
  out.write(reinterpret_cast<const char*>(&data), 4);
  out.write(reinterpret_cast<const char*>(pcm.data()), data);
}

// The samples of a file written above, as interleaved floats.
inline Result<app::DecodedAudio> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44) return Error{"Unsupported format: " + path};
  std::vector<float> samples((bytes.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return app::DecodedAudio{std::make_shared<const std::vector<float>>(std::move(samples)), 44100};
}

class DjPanelTest : public ShellTest {
 protected:
  static void SetUpTestSuite() {
    ShellTest::SetUpTestSuite();
    if (app_) app_->states().get<app::DjHostState>()->library->links.decode = read_wav;
  }
  static nlohmann::json value(const std::string& expression) {
    return nlohmann::json::parse(run_now("main", "return " + expression), nullptr, false);
  }
  static bool wait_main(const std::string& expression, const nlohmann::json& expected) {
    return pump_until([&] { return value(expression) == expected; }, std::chrono::seconds(90));
  }
  static void run(const std::string& script) { run_now("main", script + "; return true"); }
};

}  // namespace tunevane::e2e
