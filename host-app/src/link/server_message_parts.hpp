// Shared by the arms of the server-message handler: the call's context and the show
// operations the arms use on a locked show.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "host-app/app.hpp"
#include "host-app/event_names.hpp"
#include "host-app/link/host_links.hpp"
#include "host-app/link/rotation_update.hpp"
#include "host-app/states/db_state.hpp"
#include "host-app/states/line_show_state.hpp"
#include "local-server/host_message.hpp"
#include "local-server/server_to_host_message.hpp"
#include "rotation-engine/line_show.hpp"

namespace tunevane::app::link {

struct Call {
  App& app;
  HostLinkKind link;  // the link that delivered the message
  const std::string& db_path;
  Sender<protocol::HostMessage>& own;
  std::shared_ptr<LineShowState> show;  // null when the program has none
  std::shared_ptr<LocalServerState> server;  // null when the program has none

  // A full or closed queue drops the answer without a word; a rotation update takes the
  // place of the one waiting.
  void answer(protocol::HostMessage message) const { (void)queue_host_message(own, std::move(message)); }
  void answer_rotation(const rotation::LineShow& s) const {
    answer(server ? rotation_update_for(*server, s) : build_rotation_update(s, {}));
  }
  void emit(std::string_view name, const nlohmann::json& payload) const { app.emit(name, payload); }
};

void handle_request_message(const Call& call, protocol::ServerToHostMessage& message);
void handle_presence_message(const Call& call, protocol::ServerToHostMessage& message);
// False when the message is none of the catalog arms'.
bool handle_library_message(const Call& call, protocol::ServerToHostMessage& message);

// The program's catalog state when it holds the file the link was given, so that the
// link's reads lease its pooled readers; else null.
std::shared_ptr<DbState> program_catalog(App& app, const std::string& db_path);

// Runs `read` on a connection to the link's catalog: leased from the program's readers
// when `db` is the program's (see `program_catalog`), else one opened on `db_path` for
// this read, its schema prepared first when `prepare` asks (nothing else may have touched
// that file). The error when no connection could be had.
Status with_link_catalog(const std::shared_ptr<DbState>& db, const std::string& db_path, bool prepare,
                         const std::function<void(catalog::Connection&)>& read);

// --- show operations, on a locked show ---

// The account is kept for the singer of that name, else for when the name joins.
void link_account(rotation::LineShow& show, std::string_view name, const std::string& account);
void link_device(rotation::LineShow& show, std::string_view name, const std::string& device);
std::optional<std::string> account_for_name(const rotation::LineShow& show, std::string_view name);
// Unpauses; only then are the deadline and the expiry marks dropped.
rotation::LineStatus unpause(rotation::LineShow& show, const rotation::SingerId& singer);
void mark_present(rotation::LineShow& show, const rotation::SingerId& singer, UtcTime now);
void update_presence(rotation::LineShow& show, const rotation::SingerId& singer, const std::string& state,
                     UtcTime now);
// 0-based index of the slot holding the singer; none outside the line's slots.
std::optional<size_t> slot_number(const rotation::Line& line, const rotation::SingerId& singer);
// Trimmed of Unicode white space; ASCII letters compared without case.
bool same_name(std::string_view a, std::string_view b);

}  // namespace tunevane::app::link
