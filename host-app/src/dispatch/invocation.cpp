/*
 * Packs a call from the web view into a message and a responder that replies at most once, however
 * many copies of it exist.
 */
#include "host-app/invocation.hpp"

#include <cctype>

namespace tunevane::app {

// Names match in any letter case and the first match wins. The returned view points into this
// message, so it must not outlive it.
std::optional<std::string_view> InvokeMessage::header(std::string_view name) const {
  for (const InvokeHeader& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

Responder::Responder(WebViewRef web_view, std::string command, uint32_t callback, uint32_t error,
                     ReplyFunction reply)
    : web_view_(std::move(web_view)),
      command_(std::move(command)),
      callback_(callback),
      error_(error),
      slot_(std::make_shared<Slot>()) {
  slot_->reply = std::move(reply);
}

bool Responder::respond(InvokeResponse response) const {
  if (!slot_) return false;
  ReplyFunction reply;
  {
    std::lock_guard lock(slot_->mutex);
    // Taking the function out under the lock decides a race: a second caller finds null and gets
    // false.
    reply = std::exchange(slot_->reply, nullptr);
  }
  // Called outside the slot's lock: the shell's reply function may take locks of its own.
  if (!reply) return false;
  reply(web_view_, command_, std::move(response), callback_, error_);
  return true;
}

bool Responder::answered() const {
  // A responder without a slot has nobody to reply to, so it counts as answered.
  if (!slot_) return true;
  std::lock_guard lock(slot_->mutex);
  return !slot_->reply;
}

Invocation make_invocation(WebViewRef web_view, std::string command, InvokePayload payload, uint32_t callback,
                           uint32_t error, ReplyFunction reply) {
  Invocation inv;
  // The responder gets copies first; the moves below leave both arguments empty.
  inv.responder = Responder(web_view, command, callback, error, std::move(reply));
  inv.message.web_view = std::move(web_view);
  inv.message.command = std::move(command);
  inv.message.payload = std::move(payload);
  return inv;
}

}  // namespace tunevane::app
