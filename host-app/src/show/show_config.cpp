// What the singers' phones show about tonight's show: the host's name, the on-deck
// message, the tip links, how many singers one request may name, and the applause
// switch. Fields of the live show, so they are saved with it and start over with a new
// show; every change goes to the phones at once.
#include <mutex>
#include <string>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/states.hpp"
#include "show_parts.hpp"

namespace tunevane::app {
namespace {

using nlohmann::json;

Outcome get_show_config(CommandCall& call) {
  auto show = call.state<LineShowState>();
  JsonWriter w(512);
  {
    std::lock_guard lock(show->mutex);
    const rotation::LineShow& s = show->show;
    w.begin_object();
    w.key("on_deck_message").string_value(s.on_deck_message);
    w.key("tip_venmo").string_value(s.tip_config.venmo);
    w.key("tip_paypal").string_value(s.tip_config.paypal);
    w.key("tip_cashapp").string_value(s.tip_config.cashapp);
    w.key("tip_custom_url").string_value(s.tip_config.custom_url);
    w.key("tip_custom_label").string_value(s.tip_config.custom_label);
    w.key("kj_name").string_value(s.kj_name);
    w.key("max_singers").uint_value(s.max_singers);
    w.end_object();
  }
  return JsonText{w.take()};
}

// The record was checked by the argument decoding: the six texts are there, the name
// and the limit may be absent.
Outcome set_show_config(CommandCall& call) {
  const json& config = call.arg<json>("config");
  auto text = [&](const char* key) { return config.at(key).get<std::string>(); };
  const json* name = config.contains("kj_name") && !config["kj_name"].is_null() ? &config["kj_name"] : nullptr;
  const json* limit =
      config.contains("max_singers") && !config["max_singers"].is_null() ? &config["max_singers"] : nullptr;
  const uint64_t asked = limit ? limit->get<uint64_t>() : 4;

  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  rotation::LineShow& s = show->show;
  s.on_deck_message = trim(text("on_deck_message"));
  // Kept as typed: only the phones' links are cleaned of markers and blanks.
  s.tip_config = rotation::TipConfig{text("tip_venmo"), text("tip_paypal"), text("tip_cashapp"),
                                     text("tip_custom_url"), text("tip_custom_label")};
  s.kj_name = name ? trim(name->get<std::string>()) : std::string();
  s.max_singers = static_cast<uint8_t>(asked == 0 ? 1 : asked >= 4 ? 4 : asked);
  push_line_update(*call.state<LocalServerState>(), s);
  return nullptr;
}

Outcome set_show_applause(CommandCall& call) {
  auto show = call.state<LineShowState>();
  std::lock_guard lock(show->mutex);
  show->show.show_applause = call.arg<bool>("showApplause");
  push_line_update(*call.state<LocalServerState>(), show->show);
  return show->show.show_applause;
}

}  // namespace

void install_show_config_commands(CommandBodies& bodies) {
  bodies.set_now("get_show_config", get_show_config);
  bodies.set_now("set_show_config", set_show_config);
  bodies.set_now("set_show_applause", set_show_applause);
}

}  // namespace tunevane::app
