// Listener: a loopback TCP server of the test world, one thread per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::lab {

// Accepts on a loopback address, one thread per connection.
class Listener {
 public:
  explicit Listener(const std::string& address = "127.0.0.1");
  virtual ~Listener();
  uint16_t port() const { return port_; }
  std::string HostPort() const;
  int connections() const { return accepted_.load(); }

 protected:
  void start();
  void stop();
  virtual void serve(int fd, int connection) = 0;

 private:
  std::string address_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace vexa::lab
