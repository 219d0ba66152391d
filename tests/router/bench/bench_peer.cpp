// A huge or endless HTTP peer for the memory figures of the router program,
// on 127.0.0.1:PORT, one thread per connection, until it is killed:
//
//   router_bench_peer PORT controller MB   the kernel controller of a big
//       plan: GET /proxies answers a map of about MB megabytes (proxies of
//       ~70 bytes each and the selector group "Proxies" listing them all),
//       GET /proxies/<name> answers 404 so that the map is what is read,
//       anything else 204.
//   router_bench_peer PORT controller-long MB [PIECE GAP_US]   the same
//       controller whose map holds the selector group and one more group
//       with a member of one string of MB MiB; with PIECE, the reply goes
//       out PIECE bytes at a time, GAP_US microseconds apart.
//   router_bench_peer PORT controller-cut MB   the same reply, with its
//       whole length announced, cut off 1 KiB before the end of the long
//       member: the connection closes there.
//   router_bench_peer PORT controller-endless   the same controller whose
//       map never ends: chunked, small groups after the selector group.
//   router_bench_peer PORT endless         a subscription host whose body
//       never ends: 200, chunked, 64 KiB chunks of profile text.
//   router_bench_peer PORT profile-long MB   a usable profile (naming the
//       controller 127.0.0.1:9097 and its secret) whose last
//       line is one comment of MB MiB (with its Content-Length).
//   router_bench_peer PORT profile-many MB   a usable profile of MB MiB of
//       small proxy lines, chunked.
//
// Prints "ready" on standard output once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadHead(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

// `bytes` in pieces of `piece` bytes, `gap_us` microseconds apart.
bool SendInPieces(int fd, const std::string& bytes, size_t piece, long gap_us) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    if (!SendAll(fd, bytes.substr(at, piece))) return false;
  }
  return true;
}

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string ProxiesMap(size_t megabytes) {
  std::string names, entries;
  size_t count = 0;
  while (entries.size() + names.size() < megabytes << 20) {
    char name[32];
    std::snprintf(name, sizeof name, "Node %07zu", count++);
    if (!names.empty()) names += ',';
    names += std::string("\"") + name + "\"";
    entries += std::string(",\"") + name + "\":{\"name\":\"" + name +
               "\",\"type\":\"Shadowsocks\",\"udp\":true,\"history\":[],\"now\":\"\"}";
  }
  return "{\"proxies\":{\"Proxies\":{\"name\":\"Proxies\",\"type\":\"Selector\",\"now\":\"Node 0000000\",\"all\":[" +
         names + "]}" + entries + "}}";
}

// The one selector group every controller reply holds, and a usable profile's head.
constexpr const char* kSelector = "\"Proxies\":{\"name\":\"Proxies\",\"now\":\"a\",\"all\":[\"a\",\"b\"]}";
constexpr const char* kProfileHead =
    "external-controller: 127.0.0.1:9097\nsecret: s3cret\nproxy-groups:\n  - {name: Proxies, type: select, proxies: [a]}\nrules:\n  - MATCH,Proxies\nproxies:\n"
    "  - {name: a, type: ss, server: a.example, port: 443, cipher: aes-128-gcm, password: p}\n";

std::string LongMember(size_t megabytes) {
  return std::string("{\"proxies\":{") + kSelector + ",\"Other\":{\"name\":\"Other\",\"history\":\"" +
         std::string(megabytes << 20, 'A') + "\"}}}";
}

std::string LongProfile(size_t megabytes) {
  return std::string(kProfileHead) + "# " + std::string(megabytes << 20, 'A') + "\n";
}

// `body` chunked in 64 KiB pieces; the next piece from `more` while it gives one.
void SendChunked(int fd, const std::string& type, std::string body, const std::function<std::string()>& more) {
  if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  for (;;) {
    while (body.size() < 65536) {
      std::string next = more();
      if (next.empty()) break;
      body += next;
    }
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    if (body.empty()) {
      SendAll(fd, "0\r\n\r\n");
      return;
    }
    if (!SendAll(fd, size + body + "\r\n")) return;
    body.clear();
  }
}

void ManyProfile(int fd, size_t megabytes) {
  size_t sent = 0, n = 0;
  SendChunked(fd, "text/plain", kProfileHead, [&]() -> std::string {
    if (sent >= megabytes << 20) return "";
    char line[128];
    int len = std::snprintf(line, sizeof line,
                            "  - {name: n%07zu, type: ss, server: n.example, port: 443, cipher: aes-128-gcm}\n", n++);
    sent += static_cast<size_t>(len);
    return line;
  });
}

void EndlessGroups(int fd) {
  size_t n = 0;
  SendChunked(fd, "application/json", std::string("{\"proxies\":{") + kSelector, [&] {
    char entry[96];
    std::snprintf(entry, sizeof entry, ",\"g%09zu\":{\"name\":\"g\",\"now\":\"\",\"all\":[]}", n++);
    return std::string(entry);
  });
}

void Endless(int fd) {
  std::string chunk;
  while (chunk.size() < 65536) chunk += "  - {name: node, type: ss, server: n.example, port: 443}\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  const std::string framed = size + chunk + "\r\n";
  while (SendAll(fd, framed)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s PORT controller|controller-long|controller-cut|profile-long|profile-many MB [PIECE GAP_US]"
                 " | PORT endless|controller-endless\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);
  const std::string mode = argv[2];
  const size_t mb = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3;
  std::string map;
  if (mode == "controller") map = ProxiesMap(mb);
  if (mode == "controller-long" || mode == "controller-cut") map = LongMember(mb);
  const size_t piece = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
  const long gap_us = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 0;
  if (mode == "profile-long") map = LongProfile(mb);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, mb, piece, gap_us, &mode, &map] {
      const std::string head = ReadHead(fd);
      if (mode == "endless") {
        Endless(fd);
      } else if (mode == "profile-long") {
        SendAll(fd, Reply(200, map));
      } else if (mode == "profile-many") {
        ManyProfile(fd, mb);
      } else if (mode == "controller-endless" && head.starts_with("GET /proxies ")) {
        EndlessGroups(fd);
      } else if (mode == "controller-cut" && head.starts_with("GET /proxies ")) {
        const std::string whole = Reply(200, map);
        SendAll(fd, whole.substr(0, whole.size() - std::strlen("\"}}}") - 1024));
      } else if (head.starts_with("GET /proxies ") && piece > 0) {
        SendInPieces(fd, Reply(200, map), piece, gap_us);
      } else if (head.starts_with("GET /proxies ")) {
        SendAll(fd, Reply(200, map));
      } else if (head.starts_with("GET /proxies/")) {
        SendAll(fd, Reply(404, "{\"message\":\"Resource not found\"}"));
      } else {
        SendAll(fd, Reply(204, ""));
      }
      ::close(fd);
    }).detach();
  }
}
