// tunevane-harness: the program without windows. It runs the same setup as the desktop
// program and speaks JSON lines: each line of standard input is one call,
//   {"id":1,"cmd":"add_singer","args":{"name":"Ann"}}
// (or "raw":"<base64>" with "headers":{...} for a raw-body command, and "window":"lyrics"
// to call as another window), and each answer is one line of standard output,
//   {"id":1,"ok":<value>}   {"id":1,"err":"<text>"}   {"id":1,"ok_bytes":"<base64>"}
// Every event is printed as {"event":"<name>","payload":<value>}; events come from
// background threads too (the idle "playback-info" among them), so they may stand
// between any two answers. End of input waits for the calls still running, then ends
// the program as closing the main window does, with the one synchronous save of the
// show; no line follows that save.
#include <openssl/evp.h>

#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/descriptor_limit.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "host-app/app.hpp"
#include "host-app/dispatcher.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "host-app/states/local_server_state.hpp"

namespace tunevane::app {
namespace {

// Standard output is shared by answers (from any task) and events (from any thread).
// Once closed it writes nothing more, so a background thread that emits while the
// program ends cannot add a line after the last one or tear it.
class LineWriter {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

class PrintingEventSink final : public EventSink {
 public:
  explicit PrintingEventSink(LineWriter& out) : out_(out) {}
  void deliver(std::string_view name, std::string_view payload_json) override {
    std::string line = "{\"event\":";
    append_json_string(line, name);
    line += ",\"payload\":";
    line += payload_json;
    line += '}';
    out_.write(line);
  }

 private:
  LineWriter& out_;
};

// Calls not answered yet; end of input waits for them.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t count_ = 0;
};

std::string base64_encode(const RawBytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<RawBytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  RawBytes out(3 * (text.size() / 4));
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string answer_line(const std::string& id_json, const InvokeResponse& response) {
  std::string line = "{\"id\":" + id_json;
  if (!response.is_json()) {
    line += ",\"ok_bytes\":";
    append_json_string(line, base64_encode(response.bytes()));
  } else {
    line += response.ok ? ",\"ok\":" : ",\"err\":";
    line += response.json_text();
  }
  line += '}';
  return line;
}

std::string error_line(const std::string& id_json, std::string_view text) {
  std::string line = "{\"id\":" + id_json + ",\"err\":";
  append_json_string(line, text);
  line += '}';
  return line;
}

class Harness {
 public:
  Harness(std::shared_ptr<App> app, LineWriter& out) : app_(std::move(app)), out_(out) {}

  void handle_line(std::string_view text) {
    Result<JsonValue> parsed = read_json(text);
    if (!parsed.ok()) return out_.write(error_line(recovered_id(text), "invalid request line: " + parsed.error()));
    const JsonValue& request = *parsed;
    std::string id = "null";
    if (request.is_object() && request.contains("id")) id = write_json(request["id"]);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
      return out_.write(error_line(id, "invalid request line: an object with a string \"cmd\" is expected"));

    Result<InvokePayload> payload = payload_of(request);
    if (!payload.ok()) return out_.write(error_line(id, "invalid request line: " + payload.error()));
    std::string command = request["cmd"].get<std::string>();
    WebViewRef view{window_of(request), nullptr};

    outstanding_.add();
    auto reply = [this, id](const WebViewRef&, std::string_view, InvokeResponse response, uint32_t, uint32_t) {
      out_.write(answer_line(id, response));
      outstanding_.done();
    };
    Invocation invocation = make_invocation(view, command, std::move(payload).value(), next_callback_, next_callback_ + 1,
                                            reply);
    next_callback_ += 2;
    add_headers(request, invocation);
    Responder responder = invocation.responder;
    // An unknown name comes back unanswered; the desktop shell's refusal is answered here.
    if (!invoke_handler(*app_, std::move(invocation))) answer_error(responder, command_not_found_text(command));
  }

  void finish() { outstanding_.wait_idle(); }

 private:
  // The id of a line the strict reader refused (a key given twice, say), so the caller
  // can tell which call failed: only an "id" met at the top level before the fault
  // counts, so recovering it is as bounded as the strict reading itself.
  static std::string recovered_id(std::string_view text) {
    std::string id = "null";
    JsonReadOptions options;
    options.on_top_level_item = [&id](const JsonTopLevelItem& item) {
      if (item.key && *item.key == "id") id = write_json(item.value);
      return ok_status();
    };
    (void)read_json(text, options);
    return id;
  }

  static std::string window_of(const JsonValue& request) {
    auto it = request.find("window");
    return it != request.end() && it->is_string() ? it->get<std::string>() : "main";
  }

  static Result<InvokePayload> payload_of(const JsonValue& request) {
    if (auto raw = request.find("raw"); raw != request.end()) {
      if (!raw->is_string()) return Error{"\"raw\" must be a base64 string"};
      std::optional<RawBytes> bytes = base64_decode(raw->get<std::string>());
      if (!bytes) return Error{"\"raw\" is not valid base64"};
      return InvokePayload(std::move(*bytes));
    }
    auto args = request.find("args");
    if (args == request.end()) return InvokePayload(nlohmann::json::object());
    return InvokePayload(nlohmann::json(*args));
  }

  static void add_headers(const JsonValue& request, Invocation& invocation) {
    auto headers = request.find("headers");
    if (headers == request.end() || !headers->is_object()) return;
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (it.value().is_string()) invocation.message.headers.push_back({it.key(), it.value().get<std::string>()});
    }
  }

  std::shared_ptr<App> app_;
  LineWriter& out_;
  Outstanding outstanding_;
  uint32_t next_callback_ = 1;
};

void usage() {
  std::fputs(
      "usage: tunevane-harness [--data-dir DIR] [--memory-secrets] [--autosave-ms N]\n"
      "                        [--stem-service URL --stem-service-ca FILE]\n"
      "                        [--acoustid URL --musicbrainz URL --identify-ca FILE]\n"
      "  --data-dir DIR    keep the catalog and show files in DIR instead of the user's data folder\n"
      "  --memory-secrets  keep API keys in memory for this run instead of the desktop's keyring\n"
      "  --autosave-ms N   save the changed show every N milliseconds instead of every 3 seconds\n"
      "  --stem-service URL       the cloud stem service at URL (an https origin) instead of its own\n"
      "  --stem-service-ca FILE   trust the certificate authority in FILE for that service\n"
      "  --acoustid URL           the AcoustID lookup service at URL (an https origin) instead of its own\n"
      "  --musicbrainz URL        the MusicBrainz web service at URL (an https origin) instead of its own\n"
      "  --identify-ca FILE       trust the certificate authorities in FILE for those two services\n",
      stderr);
}

}  // namespace
}  // namespace tunevane::app

int main(int argc, char** argv) {
  using namespace tunevane::app;
  ignore_broken_pipes();
  SetupOptions options;
  bool memory_secrets = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--stem-service" && i + 1 < argc) {
      options.stem_service_base = argv[++i];
    } else if (arg == "--stem-service-ca" && i + 1 < argc) {
      options.stem_service_ca = argv[++i];
    } else if (arg == "--acoustid" && i + 1 < argc) {
      options.acoustid_base = argv[++i];
    } else if (arg == "--musicbrainz" && i + 1 < argc) {
      options.musicbrainz_base = argv[++i];
    } else if (arg == "--identify-ca" && i + 1 < argc) {
      options.identify_ca = argv[++i];
    } else if (arg == "--memory-secrets") {
      memory_secrets = true;
    } else if (arg == "--autosave-ms" && i + 1 < argc) {
      char* end = nullptr;
      long ms = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms < 1) {
        usage();
        return 2;
      }
      options.autosave_period = std::chrono::milliseconds(ms);
    } else {
      usage();
      return 2;
    }
  }

  // The phones' sockets share the process's descriptors with the catalog and the devices.
  if (auto raised = tunevane::raise_descriptor_limit(); !raised.ok())
    tunevane::log("Could not raise the open-file limit: {}", raised.error());

  LineWriter out;
  AppOptions app_options;
  app_options.events = std::make_shared<PrintingEventSink>(out);
  if (memory_secrets) app_options.secrets = make_memory_secret_store();
  auto app = App::create(std::move(app_options));
  if (tunevane::Status s = setup(*app, options); !s.ok()) {
    tunevane::log("start-up failed: {}", s.error());
    out.close();
    std::fflush(nullptr);
    std::_Exit(101);
  }

  Harness harness(app, out);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    harness.handle_line(line);
  }
  harness.finish();
  // As the main window's close: every phone hears the show ended, the links close.
  if (auto server = app->states().get<LocalServerState>()) {
    std::lock_guard lock(server->mutex);
    end_show_for_exit(*server);
  }
  save_show_at_exit(*app);
  // As the desktop program ends: the background threads (audio, emitters, watchers)
  // are not joined, so nothing may run after them that they could still touch, neither
  // the destructors of the objects they hold nor another line on standard output.
  out.close();
  std::fflush(nullptr);
  std::_Exit(0);
}
