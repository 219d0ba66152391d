// NetWorld: what a router network test stands on: a scratch folder of its
// own, a test CA trusted through SSL_CERT_FILE (and no system folder), and a
// DNS responder that gives the names the test serves the loopback address.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/lab/net/raw_peers.h"
#include "tests/lab/net/test_pki.h"

namespace vexa::lab {

// A fresh folder named after the running test and this process.
std::filesystem::path scratchDir(const std::string& prefix);

class NetWorld {
 public:
  explicit NetWorld(const std::string& dns_address);
  ~NetWorld();

  const std::filesystem::path& dir() const { return dir_; }
  TestPki& pki() { return *pki_; }
  DnsResponder& dns() { return *dns_; }
  // Makes `host` resolve to 127.0.0.1 and returns it.
  std::string name(const std::string& host);
  // A certificate for `host` from the test CA, served at 127.0.0.1.
  IssuedCert certFor(const std::string& host);

 private:
  std::filesystem::path dir_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<DnsResponder> dns_;
};

}  // namespace vexa::lab
