// ConnPool: idle keep-alive connections of the outbound client, at most a
// few in all and per host, each closed once it has been idle too long.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "router/internal/transport/conn.h"

namespace vexa::router::transport {

class ConnPool {
 public:
  struct Limits {
    size_t max_idle = 8;
    size_t max_idle_per_host = 4;
    std::chrono::milliseconds idle_timeout{90000};
  };

  ConnPool(Limits limits, std::function<Clock::time_point()> now);

  // The most recently returned usable idle connection for `key`, or null.
  std::unique_ptr<Conn> Take(const std::string& key);
  // Keeps a connection that finished its exchange cleanly; beyond the limits
  // the oldest idle one (or, for a full host, this one) is closed.
  void Put(const std::string& key, std::unique_ptr<Conn> conn);
  void CloseIdle();
  size_t IdleCount();

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  // Idle connections are closed when the pool is next used after their time
  // is up; no thread watches the clock for them.
  void PruneLocked();

  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::list<Idle> idle_;  // oldest first
};

}  // namespace vexa::router::transport
