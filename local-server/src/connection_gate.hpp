// Keeps count of one server's open connections and of the phones' upgrades that have not
// yet sent their first frame, in all and by source address, so that a crowd of quiet
// sockets cannot lock the room out, nor one address fill the room's share; and tells the
// listener each time a connection ends, as a descriptor has come free. Plain HTTP takes
// no place: an answered page load is no reason to turn a phone away. Any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tunevane::lan {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  ConnectionGate(size_t max_unidentified, size_t max_unidentified_per_address)
      : max_unidentified_(max_unidentified), max_per_address_(max_unidentified_per_address) {}

  // One connection's presence, held for as long as its socket is open; destroy it only
  // after the socket is closed, so that the listener woken by it finds the descriptor free.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<ConnectionGate> gate, boost::asio::ip::address from)
        : gate_(std::move(gate)), from_(from) {}
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // A phone's upgrade waits for its first frame: takes a place among those that have
    // not said who they are; false, taking none, when the server or this address holds
    // as many as it takes.
    bool wait_for_first_frame();
    // The connection said who it is: its place goes. Idempotent.
    void identified();

   private:
    void release();
    std::shared_ptr<ConnectionGate> gate_;
    boost::asio::ip::address from_;
    bool waiting_ = false;
  };

  // The presence of a connection just accepted from `from`.
  Ticket admit(const boost::asio::ip::address& from);

  // Called, on the releasing thread, after every connection's end; must not block.
  void on_release(std::function<void()> wake);

  size_t unidentified() const;
  // Whether a refusal is to be told of: at most one line each 10 s, so that a crowd (or
  // one address that keeps knocking) writes one line, not one per socket.
  bool take_crowding_notice();
  size_t open_connections() const { return open_.load(); }

 private:
  bool take_place(const boost::asio::ip::address& from);
  void give_place(const boost::asio::ip::address& from);
  void closed();

  const size_t max_unidentified_;
  const size_t max_per_address_;
  std::atomic<size_t> open_{0};
  mutable std::mutex places_mutex_;
  size_t unidentified_ = 0;                                    // under places_mutex_
  std::map<boost::asio::ip::address, size_t> by_address_;      // under places_mutex_, none at zero
  bool refused_unsaid_ = false;                                // under places_mutex_
  std::optional<std::chrono::steady_clock::time_point> said_;  // under places_mutex_
  std::mutex wake_mutex_;
  std::function<void()> wake_;
};

}  // namespace tunevane::lan
