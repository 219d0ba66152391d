// Loopback HTTP peers of the test world: an HTTP(S) server whose replies a
// test scripts, and an HTTP proxy that tunnels CONNECT and answers
// absolute-form requests itself.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/lab/net/listener.h"

namespace vexa::lab {

using PeerHeaders = std::vector<std::pair<std::string, std::string>>;

struct PeerRequest {
  std::string method;
  std::string target;
  PeerHeaders headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 1
  std::string header(const std::string& name) const;
};

struct PeerReply {
  int status = 200;
  PeerHeaders headers;
  std::string body;
  bool close = false;  // close the connection after this reply

  // A hostile or unusual peer: `raw` is sent as it stands in place of the
  // reply above (framing is up to the test), then the connection ends.
  std::string raw;
  bool hold = false;          // after `raw`, wait for the client to hang up first
  bool close_notify = true;   // over TLS: end with TLS's close message, or just close the socket
};

class HttpPeer : public Listener {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::string cert_file;  // empty: plain HTTP
    std::string key_file;
  };
  HttpPeer(Options options, std::function<PeerReply(const PeerRequest&)> handler);
  ~HttpPeer() override;
  std::vector<PeerRequest> requests() const;

 private:
  void serve(int fd, int connection) override;
  Options options_;
  std::function<PeerReply(const PeerRequest&)> handler_;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  std::vector<PeerRequest> requests_;
};

// CONNECT tunnels to the target's port on 127.0.0.1, whatever its host; an absolute-form request is
// answered by the proxy itself with "via-proxy" and recorded.
class ProxyPeer : public Listener {
 public:
  explicit ProxyPeer(std::string required_auth = "");  // e.g. "Basic dTpw"; empty: none required
  ~ProxyPeer() override;
  std::vector<PeerRequest> requests() const;

 private:
  void serve(int fd, int connection) override;
  std::string required_auth_;
  mutable std::mutex mu_;
  std::vector<PeerRequest> requests_;
};

}  // namespace vexa::lab
