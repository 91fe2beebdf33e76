/*
 * Opens the shared catalog connection on first use, translates completion modes to and from their
 * text names, and turns upload queue JSON into items. The queue has two readers over one item
 * parser: the strict one gives up the whole text at the first bad item, the lenient one keeps each
 * item that parses and reports the first problem beside them.
 */
#include "host-app/states.hpp"

#include <fmt/format.h>

#include <set>

#include "catalog/library_settings.hpp"
#include "catalog/schema.hpp"
#include "common/json_reader.hpp"

namespace tunevane::app {

// Does no locking itself, so callers hold the state's mutex for this call and for as long as they
// use the pointer, which points into connection_.
Result<catalog::Connection*> DbState::connection() {
  if (connection_) return &*connection_;
  TRY_ASSIGN(catalog::Connection conn, catalog::open_catalog_db(path_));
  TRY(catalog::ensure_app_settings_table(conn));
  // Stored only once the settings table exists; a failed attempt leaves the member empty and the
  // next call starts over.
  connection_ = std::move(conn);
  return &*connection_;
}

std::string_view completion_mode_name(CompletionMode mode) {
  switch (mode) {
    case CompletionMode::Silence: return "silence";
    case CompletionMode::AutoCrossfadeBreak: return "auto_crossfade_break";
    case CompletionMode::DelayThenAutoPlay: return "delay_then_auto_play";
  }
  // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
  // about a mode that was left out.
  return "silence";
}

// Searches through completion_mode_name, so each spelling exists once. A new mode must join this
// list too, or its name cannot be read back. The match is exact, case included.
std::optional<CompletionMode> completion_mode_from_name(std::string_view name) {
  for (CompletionMode m : {CompletionMode::Silence, CompletionMode::AutoCrossfadeBreak, CompletionMode::DelayThenAutoPlay})
    if (completion_mode_name(m) == name) return m;
  return std::nullopt;
}

namespace {

// Stops at the first bad field; unknown fields are ignored. The index counts from 0 and serves
// only the messages.
Result<QueueItem> parse_queue_item(const JsonValue& v, size_t index) {
  if (!v.is_object()) return Error{fmt::format("queue item {} is {}, not an object", index, json_kind(v))};
  QueueItem item;
  struct TextField {
    const char* name;
    std::string* out;
    bool required;
  };
  // The pointers lead into item, which must therefore stay in place until both loops are done.
  const TextField texts[] = {{"id", &item.id, true},          {"path", &item.path, true},
                             {"artist", &item.artist, true},  {"title", &item.title, true},
                             {"title_screen", &item.title_screen, false}};
  for (const TextField& f : texts) {
    auto it = v.find(f.name);
    if (it == v.end()) {
      if (f.required) return Error{fmt::format("queue item {}: missing field `{}`", index, f.name)};
      // The field keeps the default from QueueItem. A JSON null is present but not a string, so it
      // is refused below.
      continue;
    }
    if (!it->is_string()) return Error{fmt::format("queue item {}: field `{}` is not a string", index, f.name)};
    *f.out = it->get<std::string>();
  }
  const std::pair<const char*, bool*> flags[] = {
      {"harmony", &item.harmony}, {"hq", &item.hq}, {"online_lyrics", &item.online_lyrics}};
  for (const auto& [name, out] : flags) {
    auto it = v.find(name);
    if (it == v.end()) continue;
    if (!it->is_boolean()) return Error{fmt::format("queue item {}: field `{}` is not a boolean", index, name)};
    *out = it->get<bool>();
  }
  return item;
}

}  // namespace

Result<std::vector<QueueItem>> parse_upload_queue(std::string_view text) {
  // The strict reader refuses a field given twice anywhere in the file.
  TRY_ASSIGN(JsonValue doc, read_json(text));
  if (!doc.is_object()) return Error{"the upload queue file is not a JSON object"};
  auto items = doc.find("items");
  // An object without a list is an empty queue, not an error.
  if (items == doc.end()) return std::vector<QueueItem>{};
  if (!items->is_array()) return Error{"the upload queue's items are not a list"};
  std::vector<QueueItem> out;
  for (size_t i = 0; i < items->size(); ++i) {
    TRY_ASSIGN(QueueItem item, parse_queue_item((*items)[i], i));
    out.push_back(std::move(item));
  }
  return out;
}

// Runs the same checks as parse_upload_queue, but a failure lands in problem. With items good,
// bad, good, the result holds the first and third, and problem names item 1.
UploadQueueRead read_upload_queue_text(std::string_view text) {
  UploadQueueRead out;
  Result<JsonValue> doc = read_json(text);
  if (!doc.ok()) {
    out.problem = doc.error();
    return out;
  }
  if (!doc->is_object()) {
    out.problem = "the upload queue file is not a JSON object";
    return out;
  }
  auto items = doc->find("items");
  if (items == doc->end()) return out;
  if (!items->is_array()) {
    out.problem = "the upload queue's items are not a list";
    return out;
  }
  for (size_t i = 0; i < items->size(); ++i) {
    Result<QueueItem> item = parse_queue_item((*items)[i], i);
    if (item.ok()) out.items.push_back(std::move(item).value());
    else if (!out.problem) out.problem = item.error();
  }
  return out;
}

}  // namespace tunevane::app
