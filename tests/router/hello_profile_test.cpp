// The ClientHello the dialer sends, byte for byte. With OpenSSL's randomness
// replaced by a fixed stream (client random, session id, key share, GREASE
// values and the ECH GREASE body all come from it), the hello of the browser
// profile trimmed to HTTP/1.1 is a constant of this build's OpenSSL: any
// change to how the profile is applied shows here as a changed byte. An
// OpenSSL upgrade can change it too; compare the two hellos field by field
// (tls_dial_test reads them) before recording the new bytes.
#include "router/internal/transport/hello_profile.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "router/internal/transport/tls_dial.h"

namespace vexa::router::transport {
namespace {

// splitmix64 from a fixed seed: the same bytes in every run.
uint64_t g_stream = 0;

int fixedBytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) {
    uint64_t z = (g_stream += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    buf[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}

int fixedStatus() { return 1; }

const RAND_METHOD kFixedRand = {nullptr, fixedBytes, nullptr, nullptr, fixedBytes, fixedStatus};

// Replaces the process's random source for one test. OpenSSL 3 still honours
// a RAND_METHOD for every draw, the private key material included; the calls
// are deprecated there, and the only way to fix its randomness without a
// provider of our own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class FixedRandom {
 public:
  FixedRandom() : saved_(RAND_get_rand_method()) {
    g_stream = 0x5eed;
    RAND_set_rand_method(&kFixedRand);
  }
  ~FixedRandom() { RAND_set_rand_method(saved_); }

 private:
  const RAND_METHOD* saved_;
};
#pragma GCC diagnostic pop

std::string hexLines(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
    out += pair;
    if (i % 32 == 31 || i + 1 == bytes.size()) out += '\n';
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the dialer's handshake writes first on its socket. The context is
// cancelled before the start, so the handshake ends at its first wait for the
// server, the hello written.
std::string firstFlight(const ClientHelloProfile& profile, const std::string& host) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return "";
  UniqueFd server(pair[1]);
  platform::CancelSource cancel;
  cancel.Cancel();
  Context ctx = cancel.context();
  Budget budget{&ctx, Clock::now() + std::chrono::seconds(10), "request_timeout"};
  TlsSettings tls{&profile, nullptr, "/dev/null"};
  auto conn = HandshakeTLS(budget, tls, UniqueFd(pair[0]), host);
  if (conn) {
    ADD_FAILURE() << "the handshake went on past its cancelled context";
  } else {
    EXPECT_EQ(conn.error(), "context canceled");
  }
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(server.get(), buf, sizeof buf, 0)) > 0) bytes.append(buf, static_cast<size_t>(n));
  return bytes;
}

TEST(HelloProfile, DialerSendsTheRecordedHelloForAFixedRandomSource) {
  ClientHelloProfile profile = Chrome120Profile();
  std::string sent;
  {
    FixedRandom fixed;
    sent = firstFlight(profile, "hello.vexa.test");
  }
  ASSERT_FALSE(sent.empty());
  std::string recorded =
      readFile(std::string(VEXA_SOURCE_DIR) + "/tests/router/testdata/hello/chrome_120_h1.hex");
  EXPECT_EQ(hexLines(sent), recorded);
}

}  // namespace
}  // namespace vexa::router::transport
