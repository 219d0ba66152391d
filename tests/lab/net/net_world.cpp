/*
 * Sets up a network test's surroundings in order of need: a scratch folder, a CA written into it,
 * the trust variables that name that CA, then the DNS responder. The variables are process-wide,
 * so a later NetWorld replaces them. name() must run before a host is looked up; until then the
 * responder answers NXDOMAIN.
 */
#include "tests/lab/net/net_world.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace vexa::lab {

std::filesystem::path scratchDir(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  auto dir =
      std::filesystem::temp_directory_path() / (prefix + "-" + test + "-" + std::to_string(::getpid()));
  // Clears what an earlier call with the same prefix left.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

NetWorld::NetWorld(const std::string& dns_address) : dir_(scratchDir("vexa-net")) {
  pki_ = std::make_unique<TestPki>(dir_.string());
  ::setenv("SSL_CERT_FILE", pki_->caFile().c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir_ / "no-such-folder").c_str(), 1);
  dns_ = std::make_unique<DnsResponder>(dns_address);
}

NetWorld::~NetWorld() {
  dns_.reset();
  std::filesystem::remove_all(dir_);
}

std::string NetWorld::name(const std::string& host) {
  dns_->set(host, DnsRule::answer({"127.0.0.1"}));
  return host;
}

IssuedCert NetWorld::certFor(const std::string& host) { return pki_->issue({host, {host}}); }

}  // namespace vexa::lab
