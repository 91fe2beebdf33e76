/*
 * Counts connections through move-only tickets: admit() raises the open count, and a ticket's
 * release lowers it and runs the wake callback. A ticket may also hold one place among the
 * unidentified, limited in total and by address under one mutex; release gives such a place back
 * before the connection is counted as closed.
 */
#include "connection_gate.hpp"

#include <utility>

namespace tunevane::lan {

ConnectionGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::move(other.gate_)), from_(other.from_), waiting_(other.waiting_) {
  // The move left this ticket's gate_ null, so its destructor releases nothing and the connection
  // is counted out once.
  other.waiting_ = false;
}

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Ends the connection this ticket already stood for; overwriting gate_ first would leave it
    // counted as open.
    release();
    gate_ = std::move(other.gate_);
    from_ = other.from_;
    waiting_ = other.waiting_;
    other.waiting_ = false;
  }
  return *this;
}

bool ConnectionGate::Ticket::wait_for_first_frame() {
  if (!gate_ || waiting_) return true;
  waiting_ = gate_->take_place(from_);
  return waiting_;
}

void ConnectionGate::Ticket::identified() {
  if (!gate_ || !waiting_) return;
  waiting_ = false;
  gate_->give_place(from_);
}

void ConnectionGate::Ticket::release() {
  if (!gate_) return;
  identified();
  std::shared_ptr<ConnectionGate> gate = std::move(gate_);
  gate_.reset();
  gate->closed();
}

ConnectionGate::Ticket ConnectionGate::admit(const boost::asio::ip::address& from) {
  open_.fetch_add(1);
  return Ticket(shared_from_this(), from);
}

bool ConnectionGate::take_place(const boost::asio::ip::address& from) {
  std::lock_guard lock(places_mutex_);
  auto mine = by_address_.find(from);
  const size_t held = mine == by_address_.end() ? 0 : mine->second;
  // Tested before either count changes, so a refusal has nothing to undo. With 2 allowed per
  // address, held 0 and 1 pass and 2 is refused.
  if (unidentified_ >= max_unidentified_ || held >= max_per_address_) {
    refused_unsaid_ = true;
    return false;
  }
  ++by_address_[from];
  ++unidentified_;
  return true;
}

bool ConnectionGate::take_crowding_notice() {
  constexpr std::chrono::seconds kQuiet{10};
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(places_mutex_);
  // The flag outlives the quiet spell: a refusal 4 s after the last notice is still reported by
  // the first call at 10 s or later.
  if (!refused_unsaid_ || (said_ && now - *said_ < kQuiet)) return false;
  refused_unsaid_ = false;
  said_ = now;
  return true;
}

void ConnectionGate::give_place(const boost::asio::ip::address& from) {
  std::lock_guard lock(places_mutex_);
  --unidentified_;
  auto it = by_address_.find(from);
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

size_t ConnectionGate::unidentified() const {
  std::lock_guard lock(places_mutex_);
  return unidentified_;
}

void ConnectionGate::on_release(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

void ConnectionGate::closed() {
  open_.fetch_sub(1);
  // Copied under the lock but called outside it, so the callback may itself call on_release()
  // without deadlock.
  std::function<void()> wake;
  {
    std::lock_guard lock(wake_mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

}  // namespace tunevane::lan
