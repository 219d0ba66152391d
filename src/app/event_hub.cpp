#include "src/app/event_hub.h"

#include <nlohmann/json.hpp>

namespace vexa::desktop::app {
namespace {

// An SSE frame: every line of the data gets its own "data:" field, so a payload
// holding line feeds arrives whole.
std::string frame(std::uint64_t seq, std::string_view event, std::string_view data) {
  std::string f;
  if (!event.empty()) f.append("event: ").append(event).append("\n");
  f.append("id: ").append(std::to_string(seq)).append("\n");
  std::size_t start = 0;
  while (true) {
    std::size_t nl = data.find('\n', start);
    std::string_view line = data.substr(start, nl == std::string_view::npos ? data.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f.append("data: ").append(line).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  f.append("\n");
  return f;
}

// The data of an event's frame: its name and its payload.
std::string message(std::string_view name, std::string_view payload_json) {
  return R"({"event":)" + nlohmann::json(std::string(name)).dump() + R"(,"payload":)" + std::string(payload_json) + "}";
}

}  // namespace

std::string EventHub::ready_frame(std::uint64_t seq) { return frame(seq, "ready", std::to_string(seq)); }

bool EventHub::publish(std::string_view name, std::string_view payload_json) {
  if (!nlohmann::json::accept(payload_json)) return false;
  std::lock_guard lock(mu_);
  std::uint64_t seq = ++seq_;
  std::string f = frame(seq, "", message(name, payload_json));
  for (auto& [id, sink] : sinks_) sink(f);
  kept_.push_back(Kept{seq, std::string(name), std::string(payload_json)});
  while (kept_.size() > backlog_) kept_.pop_front();
  return !sinks_.empty();
}

std::uint64_t EventHub::subscribe(std::optional<std::uint64_t> after, Sink sink) {
  std::lock_guard lock(mu_);
  if (after) {
    for (const Kept& k : kept_) {
      if (k.seq > *after) sink(frame(k.seq, "", message(k.name, k.payload)));
    }
  }
  sink(ready_frame(seq_));
  std::uint64_t id = next_subscription_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void EventHub::unsubscribe(std::uint64_t subscription) {
  std::lock_guard lock(mu_);
  sinks_.erase(subscription);
}

std::uint64_t EventHub::last_seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

EventHub::Backlog EventHub::kept_after(std::uint64_t after, std::string_view name) const {
  std::lock_guard lock(mu_);
  Backlog backlog;
  for (const Kept& k : kept_) {
    if (k.seq > after && k.name == name) backlog.payloads.push_back(k.payload);
  }
  backlog.last_seq = seq_;
  return backlog;
}

}  // namespace vexa::desktop::app
