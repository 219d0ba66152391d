// Raw loopback peers of the test world: a TCP listener that keeps the first
// bytes a TLS client sends (its ClientHello) and hangs up, and a DNS
// responder on 127.0.0.x that answers, fails or stays silent per name.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/net/listener.h"

namespace vexa::lab {

class HelloCapture : public Listener {
 public:
  HelloCapture();
  ~HelloCapture() override;
  std::vector<std::vector<uint8_t>> captured() const;

 private:
  void serve(int fd, int connection) override;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> captured_;
};

// `malformed`: an answer record of the asked type whose data is no address
// (two bytes); `garbage`: a reply too short to hold a DNS header.
enum class DnsBehavior { answer, nxdomain, servfail, silence, truncate, malformed, garbage };

struct DnsRule {
  DnsBehavior behavior = DnsBehavior::answer;
  std::vector<std::string> a;
  std::vector<std::string> aaaa;

  static DnsRule answer(std::vector<std::string> a, std::vector<std::string> aaaa = {}) {
    return DnsRule{DnsBehavior::answer, std::move(a), std::move(aaaa)};
  }
  static DnsRule with(DnsBehavior behavior) { return DnsRule{behavior, {}, {}}; }
};

class DnsResponder {
 public:
  explicit DnsResponder(std::string address);  // e.g. "127.0.0.53"; the port is picked free
  ~DnsResponder();

  void set(const std::string& name, DnsRule rule);
  std::string server() const;  // "address:port"

  struct Query {
    std::string name;
    uint16_t type;
    bool tcp;
  };
  std::vector<Query> queries() const;

 private:
  std::vector<uint8_t> answer(const std::vector<uint8_t>& query, bool tcp);
  void udpLoop();
  void tcpLoop();

  std::string address_;
  uint16_t port_ = 0;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread udp_thread_, tcp_thread_;
  mutable std::mutex mu_;
  std::map<std::string, DnsRule> rules_;
  std::vector<Query> queries_;
};

}  // namespace vexa::lab
