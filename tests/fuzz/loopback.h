// Peers on loopback for the targets whose parser sits behind a socket: a
// client that sends one request and reads until the server closes, and a
// server that answers every connection with what a handler makes of the
// request. Both are bounded in time: a parser that hangs its peer is a fault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vexa::fuzz {

// Connects to 127.0.0.1:`port`, sends `request`, ends the sending side and
// reads until the server closes. Nothing when the server neither answered
// nor closed within `limit`.
std::optional<std::string> tcp_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds limit);

// A server on 127.0.0.1 (or a unix socket) that reads each connection's
// request (its head, and a body as long as its Content-Length says), writes
// the handler's reply and closes the connection. A peer that does not wait
// for a request (for clients that may send none, or TLS) answers at once and
// closes when the client does.
class ReplyPeer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // An empty path listens on TCP at a free port; otherwise on a unix socket there.
  explicit ReplyPeer(std::string unix_path = {}, bool wait_for_request = true);
  ~ReplyPeer();
  ReplyPeer(const ReplyPeer&) = delete;
  ReplyPeer& operator=(const ReplyPeer&) = delete;

  void set_handler(Handler handler);
  // Every connection gets these bytes, whatever it asked.
  void set_reply(std::string reply);
  std::uint16_t port() const { return port_; }
  const std::string& unix_path() const { return unix_path_; }

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string unix_path_;
  bool wait_for_request_;
  std::mutex mu_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vexa::fuzz
