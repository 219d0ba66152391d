// Session failures that need no router: a closed port and a peer that does not
// speak SSH. The router paths are in ssh_session_lab_test.cpp.
#include "src/ssh/ssh_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "src/ssh/connect.h"
#include "src/local/unique_fd.h"

namespace vexa::desktop {
namespace {

// A TCP socket bound to a free loopback port; listening only when asked.
struct LoopbackPort {
  explicit LoopbackPort(bool listen) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen) ::listen(fd.get(), 1);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  UniqueFd fd;
  int port = 0;
};

TEST(ConnectSession, ClosedPortIsConnectFailedWithThePlatformText) {
  CommandTraces traces;
  LoopbackPort closed(false);
  auto session = connect_session(closed.host(), "root", "pw", traces);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), "connect_failed: Connection refused");
  EXPECT_FALSE(login_refused(session.error()));  // a router away, not an answer

  auto connected = connect_impl({" " + closed.host() + " ", "root", "pw"}, traces);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), "connect_failed: Connection refused");
}

TEST(ConnectSession, PeerThatIsNotSshFailsTheHandshakeWithTheLibraryError) {
  CommandTraces traces;
  LoopbackPort server(true);
  std::thread peer([&] {
    UniqueFd client(::accept(server.fd.get(), nullptr, nullptr));
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)!::write(client.get(), reply, sizeof reply - 1);
  });
  auto session = connect_session(server.host(), "root", "pw", traces);
  peer.join();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().rfind("handshake_failed: [Session(-", 0), 0u) << session.error();
  EXPECT_FALSE(login_refused(session.error()));
  EXPECT_FALSE(login_refused("auth_failed: [Session(-13)] Unable to send userauth-password request"));
}

}  // namespace
}  // namespace vexa::desktop
