// The managed-state registry: app-wide values keyed by their type, each held through a
// shared handle. Registered once by the setup routine; looked up by commands (through
// the dispatcher, by kind) and by whoever holds the application (by type). Any thread;
// the registry's lock is held only for the moment of a registration or lookup, never
// while a state is used. Each state guards its own data.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host-app/state_kind.hpp"

namespace tunevane::app {

class StateRegistry {
 public:
  // Any thread. Registers `state` under its type; a type registered twice keeps the
  // first value and drops the new one (returns false then).
  template <typename S>
  bool manage(std::shared_ptr<S> state) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<void> handle(std::move(state));
    if (!states_.emplace(std::type_index(typeid(S)), handle).second) return false;
    if constexpr (KindedState<S>) by_kind_[static_cast<size_t>(ManagedState<S>::kind)] = handle;
    order_.push_back(std::type_index(typeid(S)));
    return true;
  }

  // Any thread. The registered handle of type S, or null when S was never registered.
  template <typename S>
  std::shared_ptr<S> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(S)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<S>(it->second);
  }

  // Any thread. The handle registered for a managed-state kind, or null.
  std::shared_ptr<void> get_by_kind(StateKind kind) const {
    std::lock_guard lock(mutex_);
    return by_kind_[static_cast<size_t>(kind)];
  }

  // Any thread. The registered types, in registration order.
  std::vector<std::type_index> registration_order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::array<std::shared_ptr<void>, kStateKindCount> by_kind_{};
  std::vector<std::type_index> order_;
};

}  // namespace tunevane::app
