// Where a device name plays, read from ALSA's configuration rather than by opening the
// device: a device the karaoke player holds open would refuse a second open, and a look
// must never make a sound.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio-engine/output_device.hpp"

namespace tunevane::audio {
namespace {

// Layers that hand every sample on to one slave: whatever they change, the sound ends up
// where the slave plays it.
constexpr std::string_view kPassThrough[] = {"copy",  "plug",   "linear", "route", "rate",   "softvol", "lfloat",
                                             "mulaw", "alaw",   "adpcm",  "hooks", "empty",  "dmix",    "dshare",
                                             "iec958", "asym", "share",  "meter", "ladspa", "file"};
constexpr int kMostLayers = 32;

struct ConfigDeleter {
  void operator()(snd_config_t* c) const { snd_config_delete(c); }
};
using OwnedConfig = std::unique_ptr<snd_config_t, ConfigDeleter>;

struct TopUnref {
  void operator()(snd_config_t* c) const { snd_config_unref(c); }
};

std::optional<std::string> text_of(snd_config_t* node, const char* key) {
  snd_config_t* found = nullptr;
  if (snd_config_search(node, key, &found) < 0) return std::nullopt;
  const char* text = nullptr;
  if (snd_config_get_string(found, &text) == 0 && text != nullptr) return std::string(text);
  long number = 0;
  if (snd_config_get_integer(found, &number) == 0) return std::to_string(number);
  return std::nullopt;
}

std::string card_of(snd_config_t* hw) {
  const std::string card = text_of(hw, "card").value_or("0");
  const int index = snd_card_get_index(card.c_str());
  return index >= 0 ? std::to_string(index) : card;
}

// Walks one name's definition down its slaves. The expanded copies ALSA hands out are
// kept until the walk ends, as the nodes found in them are used meanwhile.
class EndpointWalk {
 public:
  explicit EndpointWalk(snd_config_t* top) : top_(top) {}

  std::optional<std::string> from_name(const std::string& name) {
    snd_config_t* node = definition("pcm", name);
    if (node == nullptr) return std::nullopt;
    name_ = name;
    return from_node(node);
  }

 private:
  snd_config_t* definition(const char* base, const std::string& name) {
    snd_config_t* found = nullptr;
    if (snd_config_search_definition(top_, base, name.c_str(), &found) < 0) return nullptr;
    owned_.emplace_back(found);
    return found;
  }

  std::optional<std::string> from_node(snd_config_t* node) {
    for (int layer = 0; layer < kMostLayers && node != nullptr; ++layer) {
      const std::string type = text_of(node, "type").value_or("");
      if (type == "hw") return "hw:" + card_of(node) + "," + text_of(node, "device").value_or("0");
      if (type == "file" && !file_) file_ = text_of(node, "file");
      if (std::find(std::begin(kPassThrough), std::end(kPassThrough), type) == std::end(kPassThrough)) {
        if (file_) return "file:" + *file_;
        return type + ":" + name_;
      }
      node = slave_of(node, type);
    }
    return std::nullopt;
  }

  // The pcm a layer plays into: "slave.pcm" (asym: "playback.pcm"), a name or a definition
  // of its own, or "slave" naming a pcm_slave definition that holds it.
  snd_config_t* slave_of(snd_config_t* node, const std::string& type) {
    snd_config_t* slave = nullptr;
    if (snd_config_search(node, type == "asym" ? "playback" : "slave", &slave) < 0) return nullptr;
    const char* named = nullptr;
    if (snd_config_get_string(slave, &named) == 0 && named != nullptr) {
      slave = definition("pcm_slave", named);
      if (slave == nullptr) return nullptr;
    }
    snd_config_t* pcm = nullptr;
    if (snd_config_search(slave, "pcm", &pcm) < 0) return nullptr;
    const char* pcm_name = nullptr;
    if (snd_config_get_string(pcm, &pcm_name) == 0 && pcm_name != nullptr) {
      name_ = pcm_name;
      return definition("pcm", pcm_name);
    }
    return snd_config_get_type(pcm) == SND_CONFIG_TYPE_COMPOUND ? pcm : nullptr;
  }

  snd_config_t* top_;
  std::vector<OwnedConfig> owned_;
  std::string name_;
  std::optional<std::string> file_;
};

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> output_endpoint(const std::string& name) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0 || top == nullptr) return std::nullopt;
  const std::unique_ptr<snd_config_t, TopUnref> held(top);
  EndpointWalk walk(top);
  return walk.from_name(name);
}

bool same_output_device(std::string_view a, std::string_view b) {
  a = trimmed(a);
  b = trimmed(b);
  if (a.empty() || b.empty()) return false;
  if (same_ignoring_ascii_case(a, b)) return true;
  const std::optional<std::string> first = output_endpoint(std::string(a));
  return first && first == output_endpoint(std::string(b));
}

}  // namespace tunevane::audio
