#include "connection_gate.hpp"

#include <utility>

namespace tunevane::lan {

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    identified_ = other.identified_;
  }
  return *this;
}

void ConnectionGate::Ticket::identified() {
  if (!gate_ || identified_) return;
  identified_ = true;
  gate_->unidentified_.fetch_sub(1);
}

void ConnectionGate::Ticket::release() {
  if (!gate_) return;
  std::shared_ptr<ConnectionGate> gate = std::move(gate_);
  gate_.reset();
  gate->released(identified_);
}

std::optional<ConnectionGate::Ticket> ConnectionGate::admit() {
  size_t now = unidentified_.load();
  do {
    if (now >= max_unidentified_) return std::nullopt;
  } while (!unidentified_.compare_exchange_weak(now, now + 1));
  return Ticket(shared_from_this());
}

void ConnectionGate::on_release(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

void ConnectionGate::released(bool was_identified) {
  if (!was_identified) unidentified_.fetch_sub(1);
  std::function<void()> wake;
  {
    std::lock_guard lock(wake_mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

}  // namespace tunevane::lan
