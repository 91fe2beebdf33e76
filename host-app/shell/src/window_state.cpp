/*
 * Turns the saved geometry of the windows into JSON text and back, and keeps it in a file. Loading
 * reads the whole file, parses it strictly and falls back to an empty set of states, moving a file
 * it cannot parse out of the way. Saving formats the states and replaces the file atomically. The
 * parser and the writer must agree on the keys, notably "decorations" for the decorated field.
 */
#include "shell/window_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"

namespace tunevane::shell {
namespace {

namespace fs = std::filesystem;

// A missing key gives the fallback, but a present key of the wrong kind is an error, so a damaged
// value is never silently replaced by a default.
Result<int> int_field(const JsonValue& obj, const char* key, int fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_number_integer()) return Error{fmt::format("\"{}\" must be a whole number", key)};
  // Read as 64 bits before the range check, so that 5000000000 is refused instead of being cut
  // down to fit an int.
  int64_t v = it->get<int64_t>();
  if (v < -100000 || v > 100000) return Error{fmt::format("\"{}\" is out of range", key)};
  return static_cast<int>(v);
}

Result<bool> bool_field(const JsonValue& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_boolean()) return Error{fmt::format("\"{}\" must be true or false", key)};
  return it->get<bool>();
}

}  // namespace

// All or nothing: the first bad field of one window fails the whole parse, and no partial set of
// states is returned.
Result<WindowStates> parse_window_states(std::string_view json) {
  Result<JsonValue> parsed = read_json(json);
  if (!parsed.ok()) return Error{parsed.error()};
  const JsonValue& doc = *parsed;
  if (!doc.is_object()) return Error{"the window states must be a JSON object"};
  WindowStates states;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const JsonValue& w = it.value();
    if (!w.is_object()) return Error{fmt::format("the state of window \"{}\" must be an object", it.key())};
    WindowGeometry g;
    TRY_ASSIGN(g.width, int_field(w, "width", 0));
    TRY_ASSIGN(g.height, int_field(w, "height", 0));
    // A position counts only as a pair. With just one of the two keys both stay unset, and the
    // lone value is not even checked.
    if (w.contains("x") && w.contains("y")) {
      TRY_ASSIGN(int x, int_field(w, "x", 0));
      TRY_ASSIGN(int y, int_field(w, "y", 0));
      g.x = x;
      g.y = y;
    }
    TRY_ASSIGN(g.maximized, bool_field(w, "maximized", false));
    TRY_ASSIGN(g.visible, bool_field(w, "visible", false));
    TRY_ASSIGN(g.decorated, bool_field(w, "decorations", true));
    TRY_ASSIGN(g.fullscreen, bool_field(w, "fullscreen", false));
    // Zero passes, since it is also what a missing size becomes. Only sizes are held to this; x
    // and y may be negative.
    if (g.width < 0 || g.height < 0) return Error{"window sizes cannot be negative"};
    states[it.key()] = g;
  }
  return states;
}

std::string write_window_states(const WindowStates& states) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, g] : states) {
    nlohmann::ordered_json w = {{"width", g.width}, {"height", g.height}};
    // Written as a pair or not at all, matching what the parser accepts as a position.
    if (g.x && g.y) {
      w["x"] = *g.x;
      w["y"] = *g.y;
    }
    w["maximized"] = g.maximized;
    w["visible"] = g.visible;
    w["decorations"] = g.decorated;
    w["fullscreen"] = g.fullscreen;
    doc[label] = std::move(w);
  }
  return doc.dump(2) + "\n";
}

// A missing file is the normal first start and gives no log line. Text that does not parse is
// renamed, so that the next save cannot overwrite it.
WindowStates load_window_states(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  Result<WindowStates> states = parse_window_states(text.str());
  if (states.ok()) return std::move(states).value();
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  fs::path aside = file;
  // += appends to the file name, where /= would add a path component: "w.json" becomes
  // "w.json.unreadable-1700000000".
  aside += fmt::format(".unreadable-{}", stamp.count());
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    log("Window states in {} cannot be read ({}) and could not be set aside: {}", file.string(), states.error(),
        ec.message());
  } else {
    log("Window states in {} cannot be read ({}); set aside as {}", file.string(), states.error(), aside.string());
  }
  return {};
}

// Mode 0600 lets only the owning user read or write the file.
Status save_window_states(const fs::path& file, const WindowStates& states) {
  return write_file_atomically(file, write_window_states(states), 0600);
}

}  // namespace tunevane::shell
