#include "router/internal/transport/conn_pool.h"

namespace vexa::router::transport {

ConnPool::ConnPool(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

void ConnPool::PruneLocked() {
  auto now = now_();
  idle_.remove_if([&](const Idle& i) { return now - i.since >= limits_.idle_timeout; });
}

std::unique_ptr<Conn> ConnPool::Take(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  PruneLocked();
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    std::unique_ptr<Conn> conn = std::move(it->conn);
    it = idle_.erase(it);
    if (conn->IdleUsable()) return conn;
  }
  return nullptr;
}

void ConnPool::Put(const std::string& key, std::unique_ptr<Conn> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  PruneLocked();
  size_t same = 0;
  for (const auto& i : idle_) same += i.key == key;
  if (same >= limits_.max_idle_per_host) return;  // conn closes here
  idle_.push_back(Idle{key, std::move(conn), now_()});
  while (idle_.size() > limits_.max_idle) idle_.pop_front();
}

void ConnPool::CloseIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.clear();
}

size_t ConnPool::IdleCount() {
  std::lock_guard<std::mutex> lock(mu_);
  PruneLocked();
  return idle_.size();
}

}  // namespace vexa::router::transport
