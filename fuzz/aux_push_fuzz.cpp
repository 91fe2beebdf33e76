// Audio a page streams into the DJ engine's aux input with `dj_aux_push`: its route and
// rate headers as sent, and its body as raw bytes. One program is set up once, its DJ
// engine running on an audio layer of its own whose periods this target pulls; each
// record of the input is one push: a route byte, the rate header's text up to a line
// end, a 16-bit length and that many body bytes, followed by two periods of output. Any
// crash or sanitizer report is a finding; so is an answer that is neither null nor one of
// the command's refusals, and output the device would get that is not finite or beyond
// full scale.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fake_audio_layer.hpp"
#include "host-app/app.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tunevane;
using fuzzing::finding;

constexpr std::string_view kDevice = "default";
constexpr size_t kPeriodFrames = 256;

struct Answer {
  bool ok = false;
  std::string text;
};

// Calls a command and waits for its one answer.
Answer call(app::App& a, const std::string& command, app::InvokePayload payload, std::vector<app::InvokeHeader> headers = {}) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  auto reply = [slot](const app::WebViewRef&, std::string_view, app::InvokeResponse response, uint32_t, uint32_t) {
    std::lock_guard lock(slot->mutex);
    slot->answer = Answer{response.ok, response.is_json() ? response.json_text() : std::string()};
    slot->cv.notify_all();
  };
  app::Invocation invocation = app::make_invocation({"main", nullptr}, command, std::move(payload), 1, 2, reply);
  invocation.message.headers = std::move(headers);
  if (!app::invoke_handler(a, std::move(invocation))) finding("not a command", command);
  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_for(lock, std::chrono::seconds(30), [&] { return slot->answer.has_value(); }))
    finding("no answer", command);
  return *slot->answer;
}

struct Program {
  fuzzing::ScratchDir data{"aux-push"};
  std::shared_ptr<dj::testing::FakeAudioLayer> layer =
      std::make_shared<dj::testing::FakeAudioLayer>(std::map<std::string, std::uint32_t>{{std::string(kDevice), 48000}});
  std::shared_ptr<app::App> app = app::App::create({nullptr, app::make_memory_secret_store()});

  Program() {
    if (!app::setup(*app, app::SetupOptions{data.path()}).ok()) finding("the program did not set up", "");
    app->states().get<app::DjHostState>()->audio_layer = layer;
    Answer started = call(*app, "dj_start", nlohmann::json::object());
    if (!started.ok) finding("the DJ engine did not start", started.text);
  }
};

Program& program() {
  // Never destroyed: the engine's threads outlive any order of static destructors.
  static Program* p = new Program;
  return *p;
}

bool known_answer(const Answer& a) {
  if (a.ok) return a.text == "null";
  return a.text == "\"dj_aux_push: missing x-aux-rate header\"" || a.text == "\"Headphone output is unavailable\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program& p = program();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 1) {
    const char route = input.front();
    input.remove_prefix(1);
    const size_t end = input.find('\n');
    if (end == std::string_view::npos) break;
    const std::string rate(input.substr(0, end));
    input.remove_prefix(end + 1);
    if (input.size() < 2) break;
    const size_t length = std::min<size_t>(input.size() - 2, size_t{uint8_t(input[0])} << 8 | uint8_t(input[1]));
    app::RawBytes body(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    input.remove_prefix(2 + length);

    std::vector<app::InvokeHeader> headers;
    if (route & 1) headers.push_back({"x-aux-route", route & 2 ? "cue" : "master"});
    if (!(route & 4)) headers.push_back({"x-aux-rate", rate});
    const Answer answer = call(*p.app, "dj_aux_push", std::move(body), std::move(headers));
    if (!known_answer(answer)) finding("an aux push answered otherwise", answer.text);
    for (int period = 0; period < 2; ++period) {
      for (float s : p.layer->period(std::string(kDevice), kPeriodFrames)) {
        if (!std::isfinite(s) || std::fabs(s) > 1.0f) finding("the device got a sample that is not sound", input);
      }
    }
  }
  return 0;
}
