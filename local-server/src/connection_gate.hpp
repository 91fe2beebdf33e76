// Keeps count of one server's connections that have not yet said who they are (an HTTP
// connection, a phone that has not sent its first frame), so that a crowd of idle sockets
// cannot take every descriptor, and tells the listener each time a connection ends, as a
// descriptor has come free. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tunevane::lan {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  explicit ConnectionGate(size_t max_unidentified) : max_unidentified_(max_unidentified) {}

  // One connection's place, held for as long as its socket is open; destroy it only after
  // the socket is closed, so that the listener woken by it finds the descriptor free.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
    Ticket(Ticket&& other) noexcept : gate_(std::move(other.gate_)), identified_(other.identified_) {}
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The connection said who it is: it no longer counts against the cap. Idempotent.
    void identified();

   private:
    void release();
    std::shared_ptr<ConnectionGate> gate_;
    bool identified_ = false;
  };

  // A ticket for a connection just accepted; none when the cap is reached.
  std::optional<Ticket> admit();

  // Called, on the releasing thread, after every connection's end; must not block.
  void on_release(std::function<void()> wake);

  size_t unidentified() const { return unidentified_.load(); }

 private:
  void released(bool was_identified);

  const size_t max_unidentified_;
  std::atomic<size_t> unidentified_{0};
  std::mutex wake_mutex_;
  std::function<void()> wake_;
};

}  // namespace tunevane::lan
