/*
 * Two bare socket servers. HelloCapture reads TLS records from a connection until a whole
 * handshake message is in, stores the raw bytes and hangs up without replying. DnsResponder runs
 * one UDP and one TCP thread on the same port number; both pass their queries to answer(), which
 * logs the query, looks up the rule for its name and builds the reply. In each class mu_ guards
 * what the threads share with the test, so results can be read and rules set while they run.
 */
#include "tests/lab/net/raw_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vexa::lab {

HelloCapture::HelloCapture() { start(); }

HelloCapture::~HelloCapture() { stop(); }

std::vector<std::vector<uint8_t>> HelloCapture::captured() const {
  std::lock_guard<std::mutex> lock(mu_);
  return captured_;
}

void HelloCapture::serve(int fd, int) {
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  // Read until the records hold the whole handshake message.
  for (;;) {
    size_t hs_have = 0, hs_need = 0, i = 0;
    while (i + 5 <= got.size()) {
      size_t len = static_cast<size_t>(got[i + 3] << 8 | got[i + 4]);
      if (i + 5 + len > got.size()) break;
      // The first record's payload starts with a type byte and a three-byte length, so length
      // bytes 00 02 00 mean 512 and the message needs 516 bytes, perhaps spread over several
      // records.
      if (hs_have == 0 && len >= 4) hs_need = 4 + (got[i + 6] << 16 | got[i + 7] << 8 | got[i + 8]);
      hs_have += len;
      i += 5 + len;
    }
    if (hs_need != 0 && hs_have >= hs_need) break;
    pollfd p{fd, POLLIN, 0};
    // Five seconds is the limit for one wait, not for the whole hello; after a timeout what came
    // so far is still stored.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  std::lock_guard<std::mutex> lock(mu_);
  captured_.push_back(std::move(got));
  ::shutdown(fd, SHUT_RDWR);
}

namespace {

bool readName(const std::vector<uint8_t>& m, size_t* pos, std::string* out) {
  while (*pos < m.size()) {
    size_t len = m[*pos];
    ++*pos;
    if (len == 0) return true;
    if (*pos + len > m.size()) return false;
    if (!out->empty()) *out += '.';
    out->append(m.begin() + static_cast<long>(*pos), m.begin() + static_cast<long>(*pos + len));
    *pos += len;
  }
  return false;
}

void put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

}  // namespace

DnsResponder::DnsResponder(std::string address) : address_(std::move(address)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  // The same port number for UDP and TCP; try until both are free.
  for (int tries = 0; tries < 50 && port_ == 0; ++tries) {
    udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose. It is reset on each try because getsockname stores the last
    // choice in sa, which the TCP bind then reuses.
    sa.sin_port = 0;
    if (::bind(udp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("dns: bind");
    socklen_t len = sizeof sa;
    ::getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp_fd_, 16) == 0) {
      port_ = ntohs(sa.sin_port);
    } else {
      ::close(udp_fd_);
      ::close(tcp_fd_);
    }
  }
  if (port_ == 0) throw std::runtime_error("dns: no free port");
  udp_thread_ = std::thread([this] { udpLoop(); });
  tcp_thread_ = std::thread([this] { tcpLoop(); });
}

DnsResponder::~DnsResponder() {
  // Set before the shutdowns, so that a loop they wake sees the flag and ends.
  stopping_ = true;
  ::shutdown(udp_fd_, SHUT_RDWR);
  ::shutdown(tcp_fd_, SHUT_RDWR);
  udp_thread_.join();
  tcp_thread_.join();
  ::close(udp_fd_);
  ::close(tcp_fd_);
}

void DnsResponder::set(const std::string& name, DnsRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_[name] = std::move(rule);
}

std::string DnsResponder::server() const { return address_ + ":" + std::to_string(port_); }

std::vector<DnsResponder::Query> DnsResponder::queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

// An empty result tells the caller to send nothing; that covers silence and queries too short to
// parse.
std::vector<uint8_t> DnsResponder::answer(const std::vector<uint8_t>& q, bool tcp) {
  if (q.size() < 12) return {};
  size_t pos = 12;
  std::string name;
  if (!readName(q, &pos, &name) || pos + 4 > q.size()) return {};
  uint16_t qtype = static_cast<uint16_t>(q[pos] << 8 | q[pos + 1]);
  size_t question_end = pos + 4;
  // A name without a rule keeps this default.
  DnsRule rule{DnsBehavior::nxdomain, {}, {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back(Query{name, qtype, tcp});
    if (auto it = rules_.find(name); it != rules_.end()) rule = it->second;
  }
  if (rule.behavior == DnsBehavior::silence) return {};
  if (rule.behavior == DnsBehavior::garbage) return {0x12, 0x34, 0x81};
  // Keeps the query's ID and question but drops anything after them; the counts below are
  // rewritten to match.
  std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<long>(question_end));
  uint8_t rcode = rule.behavior == DnsBehavior::nxdomain ? 3 : rule.behavior == DnsBehavior::servfail ? 2 : 0;
  bool truncated = rule.behavior == DnsBehavior::truncate && !tcp;
  // A truncated reply to a query with RD set gives 0x84 | 0x01 | 0x02 = 0x87; over TCP the same
  // rule sends its addresses.
  r[2] = static_cast<uint8_t>(0x84 | (q[2] & 0x01) | (truncated ? 0x02 : 0));  // QR, AA, TC, RD
  r[3] = static_cast<uint8_t>(0x80 | rcode);                                   // RA
  r[4] = 0;
  r[5] = 1;
  std::vector<std::vector<uint8_t>> rdatas;
  if (rule.behavior == DnsBehavior::malformed) rdatas.push_back({10, 1});
  if (rcode == 0 && !truncated) {
    // Types other than 1 (A) and 28 (AAAA) add no records here, so an answer rule gives them an
    // empty success.
    for (const auto& a : qtype == 1 ? rule.a : qtype == 28 ? rule.aaaa : std::vector<std::string>{}) {
      std::vector<uint8_t> rd(qtype == 1 ? 4 : 16);
      inet_pton(qtype == 1 ? AF_INET : AF_INET6, a.c_str(), rd.data());
      rdatas.push_back(rd);
    }
  }
  r[6] = 0;
  r[7] = static_cast<uint8_t>(rdatas.size());
  for (int i = 8; i < 12; ++i) r[i] = 0;
  for (const auto& rd : rdatas) {
    // A compression pointer to offset 12, where the question's name starts, right after the
    // header.
    put16(r, 0xc00c);
    put16(r, qtype);
    put16(r, 1);
    // The 32-bit TTL in two halves, 60 seconds.
    put16(r, 0);
    put16(r, 60);
    put16(r, static_cast<uint16_t>(rd.size()));
    r.insert(r.end(), rd.begin(), rd.end());
  }
  return r;
}

void DnsResponder::udpLoop() {
  uint8_t buf[1500];
  while (!stopping_) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) {
      if (stopping_) return;
      continue;
    }
    auto reply = answer(std::vector<uint8_t>(buf, buf + n), false);
    if (!reply.empty())
      ::sendto(udp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void DnsResponder::tcpLoop() {
  while (!stopping_) {
    int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
      uint8_t hdr[2];
      if (::recv(fd, hdr, 2, MSG_WAITALL) != 2) break;
      size_t len = static_cast<size_t>(hdr[0] << 8 | hdr[1]);
      std::vector<uint8_t> q(len);
      if (::recv(fd, q.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) break;
      auto reply = answer(q, true);
      // Silence keeps the connection open, so the client has to time out.
      if (reply.empty()) continue;
      uint8_t out_hdr[2] = {static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
      ::send(fd, out_hdr, 2, MSG_NOSIGNAL);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

}  // namespace vexa::lab
