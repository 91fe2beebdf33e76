// The arguments of a command as a page sends them: the first line names the command (a
// name the table does not know is skipped), the rest is the call's JSON body, read strictly as the bridge reads it,
// and every argument of the command is decoded as the dispatcher decodes it, before any
// body runs or any state is locked. Any crash or sanitizer report is a finding; so is an
// argument decoded to another type than the table's (a body would assert on it), a text,
// list or map beyond its bound that got through, and a refusal that does not say which
// argument of which command it was.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.hpp"
#include "host-app/command_table.hpp"
#include "host-app/dispatcher.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tunevane::app;
using tunevane::fuzzing::finding;

// The ArgValue alternative each table type decodes to.
size_t alternative_of(ArgType type) {
  switch (type) {
    case ArgType::String: return 1;
    case ArgType::Bool: return 2;
    case ArgType::U8: return 3;
    case ArgType::U16: return 4;
    case ArgType::U32: return 5;
    case ArgType::U64: return 6;
    case ArgType::I64: return 7;
    case ArgType::F32: return 8;
    case ArgType::F64: return 9;
    case ArgType::StringList: return 10;
    case ArgType::I64List: return 11;
    case ArgType::StringPairList: return 12;
    case ArgType::StringI64PairList: return 13;
    case ArgType::StringMap: return 14;
    case ArgType::Json:
    case ArgType::JsonList:
    case ArgType::Record:
    case ArgType::RecordList: return 15;
  }
  return 0;
}

bool text_fits(const std::string& text, const ArgLimits& limits) { return limits.bytes == 0 || text.size() <= limits.bytes; }
bool count_fits(size_t count, const ArgLimits& limits) { return limits.items == 0 || count <= limits.items; }

// Texts within their bound, lists and maps within their count.
bool within(const ArgValue& value, const ArgLimits& limits) {
  if (auto* s = std::get_if<std::string>(&value)) return text_fits(*s, limits);
  if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
    if (!count_fits(list->size(), limits)) return false;
    for (const std::string& s : *list)
      if (!text_fits(s, limits)) return false;
  }
  if (auto* ids = std::get_if<std::vector<int64_t>>(&value)) return count_fits(ids->size(), limits);
  if (auto* pairs = std::get_if<std::vector<std::pair<std::string, std::string>>>(&value)) {
    if (!count_fits(pairs->size(), limits)) return false;
    for (const auto& [a, b] : *pairs)
      if (!text_fits(a, limits) || !text_fits(b, limits)) return false;
  }
  if (auto* pairs = std::get_if<std::vector<std::pair<std::string, int64_t>>>(&value)) {
    if (!count_fits(pairs->size(), limits)) return false;
    for (const auto& pair : *pairs)
      if (!text_fits(pair.first, limits)) return false;
  }
  if (auto* map = std::get_if<std::map<std::string, std::string>>(&value)) {
    if (!count_fits(map->size(), limits)) return false;
    for (const auto& [key, text] : *map)
      if (key.size() > kMaxMapKeyBytes || !text_fits(text, limits)) return false;
  }
  if (auto* json = std::get_if<nlohmann::json>(&value); json && json->is_array()) return count_fits(json->size(), limits);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const CommandSpec* found = find_command(input.substr(0, line_end));
  if (found == nullptr) return 0;
  const CommandSpec& spec = *found;
  const std::string_view body = input.substr(line_end + 1);
  auto parsed = tunevane::read_json(body);
  if (!parsed.ok()) return 0;
  Invocation invocation = make_invocation({"main", nullptr}, std::string(spec.name), nlohmann::json(*parsed), 0, 0, {});

  for (const Param& p : spec.params) {
    if (p.kind != ParamKind::Argument) continue;
    auto value = p.optional ? decode_optional_argument(invocation, spec.name, p) : decode_argument(invocation, spec.name, p);
    if (!value.ok()) {
      const std::string prefix = "invalid args `" + std::string(p.key) + "` for command `" + std::string(spec.name) + "`: ";
      if (!value.error().starts_with(prefix)) finding("a refusal that does not name its argument", value.error());
      break;
    }
    if (value->index() == 0) {
      if (!p.optional) finding("a required argument decoded to nothing", body);
      continue;
    }
    if (value->index() != alternative_of(p.type)) finding("an argument decoded to another type than the table's", body);
    if (!within(*value, arg_limits(p.extent))) finding("an argument beyond its bound got through", body);
  }
  return 0;
}
