// The account-service client against a fake account service of four HTTPS
// peers (primary and three mirrors) whose failures the tests choose.
#include "router/internal/transport/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "router/internal/config/build_settings.h"
#include "tests/lab/net/http_peers.h"
#include "tests/lab/net/net_world.h"

namespace vexa::router::transport {
namespace {

using lab::HttpPeer;
using lab::PeerReply;
using lab::PeerRequest;
using ::testing::HasSubstr;

// Runs the client against HTTPS servers on the loopback address, with host names, certificates and
// DNS supplied by a NetWorld. serve sets up one base URL per Mode, in the order the client is to
// try them, and client builds a Client on those bases with its pin file and TLS log in the world's
// directory. The tests then compare which base answered, what each failed base reported and what
// the peers received. The peers live in peers_ and must outlast the calls made to them, so a test
// that serves again clears them first.
const char kSession[] = R"({"status":true,"message":"ok","data":{"userid":42}})";

// The modes fail at different depths: refuse has no server at all, wrongName ends in the TLS
// handshake, and the others get as far as an HTTP reply.
enum class Mode { ok, status503, html, badShape, wrongName, refuse, closeDelimited, shortLength };

class AccountClientTest : public ::testing::Test {
 protected:
  // Stops the peers while world_, which issued their certificates, still exists.
  void TearDown() override { peers_.clear(); }

  // One base URL per mode, in order: primary.vexa.test, then m1..m3.edge.vexa.test.
  std::vector<std::string> serve(const std::vector<Mode>& modes, std::string body = kSession) {
    std::vector<std::string> bases;
    for (size_t i = 0; i < modes.size(); ++i) {
      std::string host = i == 0 ? "primary.vexa.test" : "m" + std::to_string(i) + ".edge.vexa.test";
      world_.name(host);
      if (modes[i] == Mode::refuse) {
        // The host name resolves, but no peer is started for it, so the connection to port 9 is
        // refused.
        bases.push_back("https://" + host + ":9/api/v1");
        continue;
      }
      // For wrongName the certificate comes from the same CA but names another host, so the name
      // check is the only thing that can fail.
      auto cert = world_.pki().issue({host, {modes[i] == Mode::wrongName ? "elsewhere.test" : host}});
      Mode mode = modes[i];
      // The handler runs after serve has returned, so it captures mode and body by value.
      peers_.push_back(std::make_unique<HttpPeer>(
          HttpPeer::Options{"127.0.0.1", cert.cert_file, cert.key_file}, [mode, body](const PeerRequest&) {
            switch (mode) {
              case Mode::status503:
                return PeerReply{503, {}, "busy"};
              case Mode::html:
                return PeerReply{200, {{"Content-Type", "text/html"}}, "<html>hi</html>"};
              case Mode::badShape:
                return PeerReply{200, {}, R"({"status":"yes"})"};
              case Mode::closeDelimited:
              case Mode::shortLength: {
                // The connection's end, without TLS's close message, ends the reply.
                PeerReply r;
                r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
                // Announces ten bytes more than are sent, so the close comes inside the declared
                // body. Without this header the close is the only thing that marks the body's end.
                if (mode == Mode::shortLength)
                  r.raw += "Content-Length: " + std::to_string(body.size() + 10) + "\r\n";
                r.raw += "\r\n" + body;
                r.close_notify = false;
                return r;
              }
              default:
                return PeerReply{200, {{"Content-Type", "application/json"}}, body};
            }
          }));
      // The slash at the end tests how paths are joined: requests arrive at /api/v1/sessions with
      // no doubled slash, while results and errors name the base with its slash kept.
      bases.push_back("https://" + host + ":" + std::to_string(peers_.back()->port()) + "/api/v1/");
    }
    return bases;
  }

  std::unique_ptr<Client> client(std::vector<std::string> bases) {
    ClientOptions o;
    o.base_urls = std::move(bases);
    o.builtin_pins = PinsetSnapshot{
        {{"vexa", {"vexa.test"}, {world_.pki().caPin()}}}, "2026-04-16.1", "builtin", "builtin"};
    o.pin_files = {{"runtime-file", pin_file_}};
    o.dial.dns.system_servers = {world_.dns().server()};
    // With no fallback servers, a name the test's DNS server cannot answer fails here and is not
    // sent to a public resolver.
    o.dial.dns.fallback_servers = {};
    o.tls_log_path = (dir_ / "tls.log").string();
    return std::make_unique<Client>(config::kDefaultUserAgent, "01jxrt7mzn2pb8e3yqwvk5hd6s", std::move(o));
  }

  static std::string trimmed(std::string base) { return base.substr(0, base.size() - 1); }

  lab::NetWorld world_{"127.0.0.95"};
  // This refers into world_, and pin_file_ is built from it, so world_ must stay declared before
  // both.
  const std::filesystem::path& dir_ = world_.dir();
  std::vector<std::unique_ptr<HttpPeer>> peers_;
  // The file does not exist until a test writes it; up to then the builtin pins are in force.
  std::string pin_file_ = (dir_ / "tls-pins.json").string();
  Context ctx_ = Context::Background();
};

TEST_F(AccountClientTest, AFailingPrimaryGivesWayToTheFirstMirror) {
  for (Mode primary : {Mode::status503, Mode::html, Mode::badShape, Mode::wrongName, Mode::refuse}) {
    peers_.clear();
    auto bases = serve({primary, Mode::ok, Mode::ok, Mode::ok});
    auto got = client(bases)->Login(ctx_, "a@b.c", "tok");
    ASSERT_TRUE(got.ok()) << got.error();
    // The base reported is the first mirror each time, so the bases are tried in the given order
    // and the search ends at the first good reply.
    EXPECT_EQ(got->base, bases[1]);
    EXPECT_TRUE(got->record.status);
    EXPECT_EQ(got->record.message, "ok");
    // The reply holds userid as the number 42, and the record gives it as text.
    EXPECT_EQ(got->record.data.userid, "42");
  }
}

TEST_F(AccountClientTest, ABodyEndedByTheServersCloseIsReadOnlyWhenNothingElseDelimitsIt) {
  auto bases = serve({Mode::closeDelimited});
  auto got = client(bases)->Login(ctx_, "a@b.c", "tok");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->base, bases[0]);
  EXPECT_EQ(got->record.data.userid, "42");

  peers_.clear();
  // The same kind of close is now an error: a declared length was not reached, so the reply counts
  // as cut off even though the JSON in it is complete.
  bases = serve({Mode::shortLength});
  got = client(bases)->Login(ctx_, "a@b.c", "tok");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), bases[0] + ": read_failed: connection closed inside the reply");
}

TEST_F(AccountClientTest, AllBasesFailingJoinOnePartPerBaseInOrder) {
  auto bases = serve({Mode::status503, Mode::html, Mode::wrongName, Mode::refuse});
  auto got = client(bases)->Login(ctx_, "a@b.c", "tok");
  ASSERT_FALSE(got.ok());
  // Each base adds its name and its own reason, joined by a bar. The HTML page came with status
  // 200 and fails only when it is decoded as JSON.
  EXPECT_EQ(got.error(), bases[0] + ": http_status_503 | " + bases[1] +
                             ": json_decode_failed: invalid JSON | " + bases[2] +
                             ": tls_verify_failed: hostname mismatch | " + bases[3] +
                             ": connect_failed: 127.0.0.1:9: connection refused");
}

TEST_F(AccountClientTest, RequestsCarryTheirMethodPathAndHeaders) {
  auto bases = serve({Mode::ok});
  auto c = client(bases);
  ASSERT_TRUE(c->Login(ctx_, "a@b.c", "tok").ok());
  // Empty credentials must leave the Authorization header out altogether, not send an encoded lone
  // colon; seen[1] checks this.
  ASSERT_TRUE(c->Login(ctx_, "", "").ok());
  ASSERT_TRUE(c->Subscription(ctx_, "12", "a@b.c", "tok").ok());
  // The slash and the blank in the id must be escaped, giving u%2F1%202, or the id would split
  // into two path segments.
  ASSERT_TRUE(c->Services(ctx_, "u/1 2", "a@b.c", "tok").ok());
  auto seen = peers_[0]->requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/sessions");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YUBiLmM6dG9r");
  EXPECT_EQ(seen[0].header("User-Agent"), config::kDefaultUserAgent);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), "");
  EXPECT_EQ(seen[1].header("Authorization"), "");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/api/v1/subscription/12/01jxrt7mzn2pb8e3yqwvk5hd6s");
  EXPECT_EQ(seen[3].target, "/api/v1/all-in-one/u%2F1%202");
}

// Member names match without regard to case, and extra is ignored. profile and services are handed
// on as raw text: the blanks inside them survive, such as the one before the colon, but those
// around the value are dropped.
TEST_F(AccountClientTest, RawMembersKeepTheReplyBytes) {
  auto bases = serve({Mode::ok}, R"({"Status":true,"MESSAGE":"fine","data":{"profile": {"firstname" : "Ann"},
      "services":[ {"id": 1} ],"extra":0}})");
  auto got = client(bases)->Services(ctx_, "42", "a@b.c", "tok");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->record.status);
  EXPECT_EQ(got->record.message, "fine");
  EXPECT_EQ(got->record.data.profile, R"({"firstname" : "Ann"})");
  EXPECT_EQ(got->record.data.services, R"([ {"id": 1} ])");
}

TEST_F(AccountClientTest, CancelledRequestsRecordEveryBase) {
  auto bases = serve({Mode::ok, Mode::ok, Mode::ok, Mode::ok});
  platform::CancelSource source;
  source.Cancel();
  Context cancelled = source.context();
  // The peers would all answer well, so the failures come from the context alone. The loop does
  // not stop at the first one; each base still gets its part in the message.
  auto got = client(bases)->Login(cancelled, "a@b.c", "tok");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), bases[0] + ": context canceled | " + bases[1] + ": context canceled | " + bases[2] +
                             ": context canceled | " + bases[3] + ": context canceled");
}

TEST_F(AccountClientTest, MalformedBaseStopsAtOnce) {
  // A base that cannot be parsed ends the call instead of giving way to the next one, and the
  // error carries no base in front.
  auto got = client({"nonsense", "https://unused.test/api/v1"})->Login(ctx_, "a@b.c", "tok");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "invalid_url: missing scheme");
  EXPECT_EQ(client({})->Login(ctx_, "a", "b").error(), "request_failed");
}

TEST_F(AccountClientTest, PinFileChangeClosesIdleConnections) {
  auto bases = serve({Mode::ok});
  auto c = client(bases);
  ASSERT_TRUE(c->Login(ctx_, "a@b.c", "tok").ok());
  ASSERT_TRUE(c->Login(ctx_, "a@b.c", "tok").ok());
  // Two logins over one connection show that the client keeps it open for reuse, which the next
  // step relies on.
  EXPECT_EQ(peers_[0]->connections(), 1);

  // The temporary stream is destroyed at the end of this statement, so the file is complete and
  // closed before the next login looks at it.
  std::ofstream(pin_file_)
      << R"({"version":"ops-1","policies":[{"name":"vexa","domains":["vexa.test"],"pins":["x"]}]})";
  ASSERT_TRUE(c->Login(ctx_, "a@b.c", "tok").ok());
  // A kept connection was checked under the old pins, so the changed file must lead to a new
  // handshake.
  EXPECT_EQ(peers_[0]->connections(), 2);
  // The builtin pin was the CA's (never sent by the server), the file's is unrelated: both mismatch, both
  // logged.
  std::ifstream log(dir_ / "tls.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  // Three logins leave two lines, one for each connection and not for each request. The mismatches
  // are logged but the logins still succeed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(text, HasSubstr("pin_mismatch_ignored host=primary.vexa.test detail=tls_pin_mismatch: "
                              "host=primary.vexa.test policy=vexa"));
}

TEST_F(AccountClientTest, TLSMetadataFollowsThePinFiles) {
  // No bases are needed, as the metadata is read without a connection.
  auto c = client({});
  auto meta = c->TLSMetadata();
  EXPECT_EQ(meta.profile, "chrome_120_h1");
  EXPECT_EQ(meta.version, "2026-04-16.1");
  EXPECT_EQ(meta.source, "builtin");
  std::ofstream(pin_file_)
      << R"({"version":"ops-2","policies":[{"name":"n","domains":["n.test"],"pins":["p"]}]})";
  // The same client picks up the file without being rebuilt, and source joins the label given in
  // pin_files with the file's path.
  meta = c->TLSMetadata();
  EXPECT_EQ(meta.version, "ops-2");
  EXPECT_EQ(meta.source, "runtime-file:" + pin_file_);
}

TEST(ProductionClientOptions, FourHttpsBasesAndTwoBuiltinPolicies) {
  auto o = ProductionClientOptions();
  ASSERT_EQ(o.base_urls.size(), 4u);
  // MatchesRegex has to match the whole string, so a port or a slash at the end would fail.
  for (const auto& b : o.base_urls) EXPECT_THAT(b, ::testing::MatchesRegex("https://[a-z0-9.-]+/api/v1"));
  ASSERT_EQ(o.builtin_pins.policies.size(), 2u);
  EXPECT_EQ(o.builtin_pins.policies[0].name, "vexa");
  EXPECT_EQ(o.builtin_pins.version, "2026-04-16.1");
  // at(0) throws on an empty list, so a policy without pins fails the test too.
  for (const auto& p : o.builtin_pins.policies) EXPECT_EQ(p.pins.at(0).size(), 44u);
  EXPECT_EQ(o.dial.dns.fallback_servers, (std::vector<std::string>{"119.29.29.29", "223.5.5.5", "1.1.1.1"}));
}

}  // namespace
}  // namespace vexa::router::transport
