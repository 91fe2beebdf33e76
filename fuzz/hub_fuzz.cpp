// What the LAN server does with the messages it reads, past the socket: one line of the
// input is one frame, from the host client ("h") or from one of four phones ("0" to "3":
// two joined singers, one whose name another phone claims too, one anonymous page),
// decoded as the sessions decode it and applied to a hub whose connections are fakes that
// read the broadcasts. Any crash or sanitizer report is a finding; so is a frame the
// server publishes or sends a phone that the far end's reader would refuse, since the
// phone or the host would then miss it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-server/broadcast.hpp"
#include "local-server/host_message.hpp"
#include "local-server/message_handling.hpp"
#include "local-server/server_hub.hpp"
#include "local-server/server_to_host_message.hpp"
#include "local-server/server_to_singer_message.hpp"
#include "local-server/singer_message.hpp"

namespace {

using namespace tunevane;
using lan::Broadcast;

struct Phone {
  std::string connection_id;
  std::string name;
  std::string device_key;
  bool anonymous = false;
  bool open = true;
};

[[noreturn]] void finding(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
  std::abort();
}

void check_singer_frame(const std::string& text) {
  if (!protocol::ServerToSingerMessage::from_json(text).ok()) finding("a phone cannot read a frame", text);
}

void drain(Broadcast::Subscription& phones, Broadcast::Subscription& hosts) {
  lan::FramePtr frame;
  while (phones.next(frame) == Broadcast::Subscription::Status::Frame) check_singer_frame(frame->text);
  while (hosts.next(frame) == Broadcast::Subscription::Status::Frame) {
    if (!protocol::ServerToHostMessage::from_json(frame->text).ok()) finding("the host cannot read a frame", frame->text);
  }
}

lan::SingerOrigin origin_of(const lan::ServerHub& hub, const Phone& phone) {
  lan::SingerOrigin o;
  o.connection_id = phone.connection_id;
  o.device_key = phone.device_key;
  o.anonymous = phone.anonymous;
  std::optional<lan::SingerRecord> record = hub.singer_record(phone.connection_id);
  o.stage_name = record ? record->name : phone.name;
  o.account_id = record ? record->account_id : std::nullopt;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hub = std::make_shared<lan::ServerHub>("fuzz-token");
  // The fakes read both rings, so the host counts as connected and nothing is dropped.
  Broadcast::Subscription phones = hub->singer_tx().subscribe({});
  Broadcast::Subscription hosts = hub->host_tx().subscribe({});
  std::vector<Phone> phone_list = {
      {"singer-0", "Ann", "device-ann", false},
      {"singer-1", "Bob", "device-bob", false},
      {"singer-2", "Bob", "device-other", false},
      {"singer-3", "anonymous", "singer-3", true},
  };
  for (const Phone& p : phone_list) {
    if (!p.anonymous) (void)hub->claim_name(p.name, p.device_key);
    hub->register_singer(p.connection_id, lan::SingerRecord{p.name, p.device_key, std::nullopt, {}});
  }

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) continue;
    const char from = line.front();
    line.remove_prefix(1);
    if (from == 'h') {
      if (auto message = protocol::parse_host_frame(line); message.ok()) {
        if (auto for_hosts = lan::apply_host_message(*hub, std::move(*message)))
          hub->publish_host_rotation(std::move(*for_hosts));
      }
    } else if (from >= '0' && from <= '3') {
      Phone& phone = phone_list[static_cast<size_t>(from - '0')];
      if (!phone.open) continue;
      auto message = protocol::parse_singer_frame(line);
      if (!message.ok()) continue;
      lan::SingerVerdict verdict = lan::handle_singer_message(*hub, origin_of(*hub, phone), std::move(*message));
      for (const auto& frame : verdict.to_this_phone) check_singer_frame(frame.to_json());
      if (verdict.close) {
        phone.open = false;
        (void)hub->unregister_singer(phone.connection_id);
      }
    }
    drain(phones, hosts);
  }
  hub->close_channels();
  return 0;
}
