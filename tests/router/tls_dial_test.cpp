// The browser-like TLS dial against loopback peers: the ClientHello as a
// raw listener captures it, chain and host-name verification with a test CA
// trusted through SSL_CERT_FILE, and pin mismatches that connect and log.
#include "router/internal/transport/tls_dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "tests/lab/net/client_hello.h"
#include "tests/lab/net/http_peers.h"
#include "tests/lab/net/net_world.h"

namespace vexa::router::transport {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Keeps the order of what is left, so the cipher list can still be compared element by element
// once the reserved GREASE values are out.
std::vector<uint16_t> withoutGrease(const std::vector<uint16_t>& v) {
  std::vector<uint16_t> out;
  for (auto x : v)
    if (!IsGrease(x)) out.push_back(x);
  return out;
}

class TlsDialTest : public ::testing::Test {
 protected:
  // The world's DNS server is the only one configured and the fallback list is emptied, so test
  // names are not looked up elsewhere. Each test has its own fixture object, so a profile edited
  // in one test is whole again in the next.
  void SetUp() override {
    dial_.dns.system_servers = {world_.dns().server()};
    dial_.dns.fallback_servers = {};
    profile_ = Chrome120Profile();
    log_ = (dir_ / "tls.log").string();
  }

  // A name for the loopback address, so that the hello carries a server name.
  std::string name(const std::string& host, uint16_t port) {
    return world_.name(host) + ":" + std::to_string(port);
  }

  // Builds a new pin source from the given policies on every call; with none given, no host is
  // pinned. TlsSettings takes plain pointers to the profile and the pins, which is why both are
  // fixture members, and why a change to profile_ counts from the next dial on.
  Result<std::unique_ptr<Conn>> dial(const std::string& address, std::vector<HostPolicy> builtin = {}) {
    pins_ = std::make_unique<PolicySource>(PinsetSnapshot{builtin, "test", "builtin", "builtin"},
                                           std::vector<PinsetCandidate>{});
    TlsSettings tls{&profile_, pins_.get(), log_};
    Context ctx = Context::Background();
    Budget budget{&ctx, Clock::now() + std::chrono::seconds(10), "request_timeout"};
    return DialTLSContext(budget, dial_, tls, address);
  }

  lab::HttpPeer server(const lab::IssuedCert& cert) {
    return lab::HttpPeer({"127.0.0.1", cert.cert_file, cert.key_file},
                         [](const lab::PeerRequest&) { return lab::PeerReply{}; });
  }

  // A log that was never created reads as an empty string too, so comparing with "" covers both no
  // file and an empty one.
  std::string logText() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay the first member: dir_ and pki_ are initialised from it and only borrow what it
  // owns, and members are destroyed in reverse order.
  lab::NetWorld world_{"127.0.0.81"};
  const std::filesystem::path& dir_ = world_.dir();
  lab::TestPki* pki_ = &world_.pki();
  std::unique_ptr<PolicySource> pins_;
  DialConfig dial_;
  ClientHelloProfile profile_;
  std::string log_;
};

// The listener only captures the hello and never finishes a handshake, so the dial has to fail
// here. Exactly one capture also shows that the failed dial did not try again with a second hello.
TEST_F(TlsDialTest, ClientHelloCarriesTheBrowserProfileTrimmedToHttp1) {
  lab::HelloCapture capture;
  auto conn = dial(name("hello.vexa.test", capture.port()));
  ASSERT_FALSE(conn.ok());
  ASSERT_EQ(capture.captured().size(), 1u);
  auto hello = lab::parseClientHello(capture.captured()[0]);
  ASSERT_TRUE(hello.has_value());

  EXPECT_EQ(hello->serverName(), "hello.vexa.test");
  EXPECT_THAT(hello->alpn(), ElementsAre("http/1.1"));
  // Chrome's order, and OpenSSL's renegotiation signal value at the end.
  EXPECT_THAT(withoutGrease(hello->cipher_suites),
              ElementsAre(0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                          0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x00ff));
  EXPECT_THAT(hello->groups(), ElementsAre(29, 23, 24));
  // Of the three groups offered, a key share goes out for the first alone.
  EXPECT_THAT(hello->keyShareGroups(), ElementsAre(29));
  EXPECT_THAT(hello->signatureAlgorithms(),
              ElementsAre(0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601));
  EXPECT_THAT(hello->supportedVersions(), ElementsAre(0x0304, 0x0303));
  EXPECT_THAT(hello->pskModes(), ElementsAre(1));
  EXPECT_EQ(hello->compression_methods, std::vector<uint8_t>{0});
  EXPECT_EQ(hello->session_id_length, 32u);

  for (uint16_t present : {ext::kExtendedMasterSecret, ext::kStatusRequest, ext::kSignedCertificateTimestamp,
                           ext::kSessionTicket, ext::kEcPointFormats, ext::kEncryptedClientHello})
    EXPECT_NE(hello->find(present), nullptr) << present;
  // The cast on 22 gives the whole list one element type; a plain int among the constants would
  // not compile.
  for (uint16_t absent :
       {ext::kApplicationSettings, ext::kCompressCertificate, ext::kPreSharedKey, uint16_t{22}})
    EXPECT_EQ(hello->find(absent), nullptr) << absent;
  int grease = 0;
  for (auto t : hello->extensionTypes()) grease += IsGrease(t);
  EXPECT_EQ(grease, 2);
  // An empty ticket extension says that the client supports tickets but holds none to resume.
  EXPECT_TRUE(hello->find(ext::kSessionTicket)->data.empty());
}

// The first dial must complete, since only a finished handshake could leave a session behind; the
// second goes to the same host name and must still offer neither a pre-shared key nor a ticket.
TEST_F(TlsDialTest, NoSessionIsOfferedOnALaterHandshake) {
  auto cert = pki_->issue({"leaf", {"again.vexa.test"}});
  auto peer = server(cert);
  ASSERT_TRUE(dial(name("again.vexa.test", peer.port())).ok());
  lab::HelloCapture capture;
  (void)dial(name("again.vexa.test", capture.port()));
  // Throws when nothing was captured, which fails the test instead of reading past the end.
  auto hello = lab::parseClientHello(capture.captured().at(0));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->find(ext::kPreSharedKey), nullptr);
  EXPECT_TRUE(hello->find(ext::kSessionTicket)->data.empty());
}

TEST_F(TlsDialTest, ProfileEditsShowInTheHelloAndUnpresentableOnesFail) {
  lab::HelloCapture capture;
  std::erase_if(profile_.extensions, [](const HelloExtension& e) { return e.type == ext::kStatusRequest; });
  (void)dial(name("edit.vexa.test", capture.port()));
  auto hello = lab::parseClientHello(capture.captured().at(0));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->find(ext::kStatusRequest), nullptr);

  // The error ends with the type number of the extension that cannot be presented, here 27.
  profile_.extensions.push_back(HelloExtension{ext::kCompressCertificate, {}, {}, {2, 0, 2}});
  auto refused = dial(name("edit.vexa.test", capture.port()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "tls_hello_extension_unsupported: 27");
}

TEST_F(TlsDialTest, VerificationFailuresCarryTheVerifierReason) {
  struct Case {
    lab::TestPki::LeafSpec spec;
    std::string host;
    std::string error;
  };
  // Each row has one thing wrong. The two numbers after the host names bound the validity relative
  // to now, so -60 to -1 is already over, while -1 to 30 is current; the final true makes the leaf
  // self-signed.
  const Case cases[] = {
      {{"self", {"self.vexa.test"}, -1, 30, true},
       "self.vexa.test",
       "tls_verify_failed: self-signed certificate"},
      {{"wrong", {"other.vexa.test"}}, "wrong.vexa.test", "tls_verify_failed: hostname mismatch"},
      {{"old", {"old.vexa.test"}, -60, -1}, "old.vexa.test", "tls_verify_failed: certificate has expired"},
  };
  for (const auto& c : cases) {
    auto peer = server(pki_->issue(c.spec));
    auto conn = dial(name(c.host, peer.port()));
    ASSERT_FALSE(conn.ok()) << c.host;
    EXPECT_EQ(conn.error(), c.error);
  }
  // A CA the system does not trust.
  auto other_dir = dir_ / "other";
  // A directory of its own keeps the second CA's files apart from those of the trusted one. The
  // leaf carries the dialled name, so its unknown issuer is what fails.
  std::filesystem::create_directories(other_dir);
  lab::TestPki stranger(other_dir.string());
  auto peer = server(stranger.issue({"stranger", {"stranger.vexa.test"}}));
  auto conn = dial(name("stranger.vexa.test", peer.port()));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "tls_verify_failed: unable to get local issuer certificate");
}

// The pin matches the server's own key, yet the dial fails: a pin does not stand in for chain
// verification, and the failure leaves nothing in the pin log.
TEST_F(TlsDialTest, SelfSignedFailsEvenWhenItsKeyIsPinned) {
  auto cert = pki_->issue({"selfpin", {"selfpin.vexa.test"}, -1, 30, true});
  auto peer = server(cert);
  auto conn = dial(name("selfpin.vexa.test", peer.port()), {{"vexa", {"vexa.test"}, {cert.spki_pin}}});
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(conn.error(), HasSubstr("tls_verify_failed: "));
  EXPECT_EQ(logText(), "");
}

TEST_F(TlsDialTest, PinMismatchConnectsAndWritesOneLogLine) {
  auto cert = pki_->issue({"pinned", {"api.vexa.test"}});
  auto peer = server(cert);
  // The CA's key is not sent by the server: only sent certificates count.
  auto conn = dial(name("api.vexa.test", peer.port()), {{"vexa", {"vexa.test"}, {pki_->caPin()}}});
  ASSERT_TRUE(conn.ok()) << conn.error();
  // MatchesRegex has to match the whole text, so a second log line would fail the test. The policy
  // names vexa.test and still applies to api.vexa.test, so it covers subdomains.
  EXPECT_THAT(logText(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "pin_mismatch_ignored host=api\\.vexa\\.test "
                                      "detail=tls_pin_mismatch: host=api\\.vexa\\.test policy=vexa\n"));
}

// One matching pin in the policy is enough; the other entry matches nothing and causes no log
// line.
TEST_F(TlsDialTest, MatchingPinConnectsWithoutALogLine) {
  auto cert = pki_->issue({"good", {"good.vexa.test"}});
  auto peer = server(cert);
  auto conn =
      dial(name("good.vexa.test", peer.port()), {{"vexa", {"vexa.test"}, {"unrelated", cert.spki_pin}}});
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(logText(), "");
}

TEST(VerifyPeerChain, NoCertificateIsItsOwnError) {
  EXPECT_EQ(VerifyPeerChain("x.test", std::nullopt, {}).error(), "tls_no_peer_cert");
}

// The pin error is found behind a prefix as well, so wrapping an error does not hide it.
TEST(IsSoftPinMismatch, MatchesThePinErrorWhereverItSits) {
  EXPECT_TRUE(IsSoftPinMismatch("tls_pin_mismatch: host=a policy=b"));
  EXPECT_TRUE(IsSoftPinMismatch("wrapped: tls_pin_mismatch: host=a policy=b"));
  EXPECT_FALSE(IsSoftPinMismatch("tls_verify_failed: hostname mismatch"));
}

// A FIFO nobody reads, planted at the log's path, must not hold the dial up.
TEST_F(TlsDialTest, PinMismatchWithAFifoAtTheLogPathStillConnects) {
  // Opening a FIFO for writing blocks until someone opens it for reading, so it has to be in place
  // before the dial.
  ASSERT_EQ(::mkfifo(log_.c_str(), 0666), 0);
  auto cert = pki_->issue({"fifo", {"fifo.vexa.test"}});
  auto peer = server(cert);
  auto done = std::async(std::launch::async, [&] {
    return dial(name("fifo.vexa.test", peer.port()), {{"vexa", {"vexa.test"}, {pki_->caPin()}}}).ok();
  });
  // Twenty seconds is twice the budget that dial() sets, so running out here means a wait which
  // that budget does not end.
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening the reading end lets a blocked writer go on. Without it the future's destructor
    // would wait for the stuck thread and the test would never end. The descriptor stays open
    // until the dial has returned, so the writer does not lose its reader halfway.
    int release = ::open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // so the test ends
    done.wait();
    ::close(release);
    FAIL() << "the dial waited at the log";
  }
  EXPECT_TRUE(done.get());
}

// The link points at a file that does not exist, so an append that followed it would create the
// target; its absence is the proof.
TEST(AppendTLSLog, RefusesToFollowALink) {
  auto dir = lab::scratchDir("vexa-tlslog");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  AppendTLSLog((dir / "link").string(), platform::SystemClock(), "pin_mismatch_ignored host=x detail=y");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexa::router::transport
