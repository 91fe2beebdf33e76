// What the host and singer sessions share: the WebSocket on its strand, the one writer
// that sends this phone's own frames first and then the broadcast in order, and the end
// of the connection when either the reader or the writer stops.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "local-server/broadcast.hpp"
#include "server_context.hpp"

namespace tunevane::lan {

class WebSocketSession : public BroadcastListener, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::beast::tcp_stream stream, ConnectionGate::Ticket ticket,
                   std::shared_ptr<const ServerContext> ctx);
  ~WebSocketSession() override;

  // Publisher's thread: wakes the writer on the strand, once the publisher's own step of
  // the runtime is over when it runs on the runtime.
  void on_published() override;

 protected:
  enum class Pass { Send, Skip, Close };

  // All below run on the strand.
  // Whether a broadcast frame goes out, is left out, or ends the connection with a close frame.
  virtual Pass judge(const BroadcastFrame& frame) = 0;
  // Once, when the connection ends, however it ends.
  virtual void on_end() {}

  boost::asio::awaitable<bool> accept(const HttpRequest& request, const std::string& subprotocol);
  boost::asio::awaitable<bool> write_text(const std::string& text);
  boost::asio::awaitable<void> close_frame();
  // Queues a frame for this phone alone, ahead of the broadcast.
  void send_direct(std::string text);
  // The writer sends what is queued for this phone, then a close frame, then ends.
  void close_after_queued();
  // Starts the reader and the writer; the first of them to end ends the connection.
  void start_running();
  virtual boost::asio::awaitable<void> read_loop() = 0;

  void finish();
  bool finished() const { return finished_; }

  // First, so that it outlives the socket: its end tells the listener a descriptor is free.
  ConnectionGate::Ticket ticket_;
  WsStream ws_;
  std::shared_ptr<const ServerContext> ctx_;
  ServerHub& hub_;
  Broadcast::Subscription subscription_;

 private:
  // The writer: unless a write is under way, writes the next frame (this phone's own
  // first, then the broadcast's), and goes on from that write's end until nothing is
  // left. Started by every wake, in the step that wakes it: a writer that rested on a
  // timer took two more steps of the runtime to start, and a room of phones woken at once
  // queued them all behind each other's wakes.
  void write_next();
  void write_frame(std::string_view text);
  void write_close();

  std::atomic<bool> wake_posted_{false};
  std::deque<std::string> outbox_;
  std::string writing_text_;   // this phone's own frame under way
  FramePtr writing_frame_;     // or the broadcast's
  bool running_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace tunevane::lan
