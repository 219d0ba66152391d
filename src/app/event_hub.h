// Events from the native side to the page (deploy_log lines), numbered in the
// order they were emitted and kept in a bounded backlog. The server streams
// them as server-sent events; a command's reply carries the number of the last
// event emitted before it, so the page's bridge can hold the reply back until
// every earlier event has been handled, and a stream that reconnects with its
// last seen number is sent what it missed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::desktop::app {

class EventHub {
 public:
  // Receives one ready-made stream frame. Called with the hub's lock held, in
  // event order: it must only queue the frame, never block.
  using Sink = std::function<void(const std::string& frame)>;

  explicit EventHub(std::size_t backlog = 4096) : backlog_(backlog) {}

  // Publishes an event whose payload is a JSON text. Answers false when the
  // payload is not JSON (nothing is sent) or no stream was open to receive it.
  bool publish(std::string_view name, std::string_view payload_json);

  // Opens a stream. With `after`, the frames of the kept events numbered above
  // it are sent first; then a "ready" frame carrying the current number.
  // Answers the subscription's id for unsubscribe.
  std::uint64_t subscribe(std::optional<std::uint64_t> after, Sink sink);
  void unsubscribe(std::uint64_t subscription);

  // Number of the last event published (0 before the first).
  std::uint64_t last_seq() const;

  // The payloads (JSON texts) of the kept events called `name` numbered above
  // `after`, in order, and the number of the last event published: what a page
  // that starts to follow a run needs of the run's earlier events.
  struct Backlog {
    std::vector<std::string> payloads;
    std::uint64_t last_seq = 0;
  };
  Backlog kept_after(std::uint64_t after, std::string_view name) const;

  static std::string ready_frame(std::uint64_t seq);

 private:
  mutable std::mutex mu_;
  std::size_t backlog_;
  std::uint64_t seq_ = 0;
  std::uint64_t next_subscription_ = 1;
  struct Kept {
    std::uint64_t seq;
    std::string name;
    std::string payload;
  };
  std::deque<Kept> kept_;
  std::map<std::uint64_t, Sink> sinks_;
};

}  // namespace vexa::desktop::app
