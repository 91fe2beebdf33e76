/*
 * Connects and disconnects the cloud link on command, and sends tip, name claim, ban and pause
 * messages to the links that are up. app_host_link_options supplies a link's callbacks for events,
 * snapshots and incoming messages, and connect_cloud_server passes them to spawn_host_link. The
 * commands share LocalServerState, whose mutex they hold while changing the cloud link or the
 * runtime, which connecting creates if needed and disconnecting may shut down.
 */
#include "host-app/link/link_commands.hpp"

#include "host-app/app.hpp"
#include "host-app/lan/host_link.hpp"
#include "host-app/link/host_link_task.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/link/server_messages.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/line_show_state.hpp"
#include "local-server/lan_server.hpp"

namespace tunevane::app {

HostLinkOptions app_host_link_options(const AppHandle& app, HostLinkKind kind, std::string url,
                                      std::optional<std::string> bearer_token, std::string db_path) {
  HostLinkOptions options;
  options.kind = kind;
  options.url = std::move(url);
  options.bearer_token = std::move(bearer_token);
  options.timing = default_host_link_timing(kind);
  // Weak: the application owns the runtime the link runs on.
  std::weak_ptr<App> weak = app;
  options.emit = [weak](std::string_view name, const nlohmann::json& payload) {
    if (auto a = weak.lock()) a->emit(name, payload);
  };
  // Gives no message when the app, the show or the server state is missing. The show's mutex is
  // held until the update is built, so the update describes a single moment of the line.
  options.snapshot = [weak]() -> std::optional<protocol::HostMessage> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    auto show = a->states().get<LineShowState>();
    if (!show) return std::nullopt;
    auto server = a->states().get<LocalServerState>();
    if (!server) return std::nullopt;
    std::lock_guard lock(show->mutex);
    return rotation_update_for(*server, show->show);
  };
  // The path is stored in the callback, so messages are handled with the path this link was
  // connected with, even if the program opens another catalog later.
  options.on_message = [weak, kind, db_path = std::move(db_path)](protocol::ServerToHostMessage message,
                                                                 Sender<protocol::HostMessage>& own) {
    if (auto a = weak.lock()) handle_server_to_host_message(*a, kind, db_path, own, std::move(message));
  };
  return options;
}

namespace {

Outcome connect_cloud_server(CommandCall& call) {
  const std::string& base = call.arg<std::string>("baseUrl");
  std::optional<std::string> gig = call.optional_arg<std::string>("gigId");
  std::string url = base + "/ws/host";
  if (gig) url += "?gig_id=" + *gig;
  // An address the link could never open is refused here rather than retried forever.
  if (auto parsed = parse_link_url(url); !parsed)
    return Outcome::error("The cloud relay address must be a ws:// or wss:// address: " + parsed.error());
  // Nothing has changed up to here, so a refused address leaves the current cloud link running.
  auto state = call.state<LocalServerState>();
  std::lock_guard lock(state->mutex);
  if (!state->runtime) state->runtime = std::make_unique<lan::ServerRuntime>();
  tear_down_host_link(state->cloud_link);
  std::string db_path;
  {
    auto db = call.state<DbState>();
    // Taken while the server's mutex is held; code that needs both must lock in this order, or two
    // threads could block each other.
    std::lock_guard db_lock(db->mutex());
    db_path = db->path();
  }
  auto link = std::make_shared<HostLink>(HostLinkKind::Cloud);
  // Stored before it is spawned, so the state already points to the link when it starts to run.
  state->cloud_link = link;
  spawn_host_link(link, state->runtime->context(),
                  app_host_link_options(call.app().handle(), HostLinkKind::Cloud, std::move(url),
                                        call.arg<std::string>("token"), std::move(db_path)));
  return nullptr;
}

Outcome disconnect_cloud_server(CommandCall& call) {
  auto state = call.state<LocalServerState>();
  std::unique_ptr<lan::ServerRuntime> finished;
  {
    std::lock_guard lock(state->mutex);
    tear_down_host_link(state->cloud_link);
    // The runtime is shared, so it goes only when neither the LAN link nor the hub remains. Moving
    // it out leaves the pointer null, and the next connect makes a new one.
    if (!state->lan_link && !state->hub) finished = std::move(state->runtime);
  }
  // Joined outside the lock: its threads may be waiting for it.
  if (finished) finished->shut_down();
  return nullptr;
}

Outcome broadcast_tip_thank_you(CommandCall& call) {
  protocol::HostMessage::BroadcastTipThankYou message{call.arg<std::string>("singerName"),
                                                      call.arg<std::string>("amount")};
  send_to_host_links(*call.state<LocalServerState>(), [&] { return protocol::HostMessage(message); });
  return nullptr;
}

}  // namespace

void resolve_name_claim(LocalServerState& server, const std::string& account_id, const std::string& target_name,
                        bool accepted) {
  send_to_host_links(server, [&] { return protocol::HostMessage::ClaimVerdict{account_id, target_name, accepted}; });
}

void broadcast_banned_singers(LocalServerState& server, const std::vector<protocol::BannedSingerView>& banned) {
  send_to_host_links(server, [&] { return protocol::HostMessage::SetBannedSingers{banned}; });
}

// Takes no lock, unlike send_to_host_links: the caller must already hold the server's mutex.
void send_pause_expired(LocalServerState& locked, const std::vector<std::string>& names) {
  for (const auto& name : names)
    for (const auto* link : {&locked.lan_link, &locked.cloud_link})
      if (*link) host_link_try_send(**link, protocol::HostMessage::PauseExpired{name});
}

void install_link_commands(CommandBodies& bodies) {
  bodies.set_now("connect_cloud_server", connect_cloud_server);
  bodies.set_now("disconnect_cloud_server", disconnect_cloud_server);
  bodies.set_now("broadcast_tip_thank_you_cmd", broadcast_tip_thank_you);
}

}  // namespace tunevane::app
