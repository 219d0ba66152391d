// The outbound HTTP client against loopback peers: redirects and where Basic
// credentials may go, reply size limits, the time limit, pooled connections
// and the proxy path.
#include "router/internal/transport/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "router/internal/transport/tls_dial.h"
#include "tests/lab/net/http_peers.h"
#include "tests/lab/net/net_world.h"

namespace vexa::router::transport {
namespace {

using lab::HttpPeer;
using lab::PeerReply;
using lab::PeerRequest;
using ::testing::HasSubstr;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dial_.dns.system_servers = {world_.dns().server()};
    dial_.dns.fallback_servers = {};
    pins_ = std::make_unique<PolicySource>(PinsetSnapshot{{}, "test", "builtin", "builtin"},
                                           std::vector<PinsetCandidate>{});
    profile_ = Chrome120Profile();
  }
  std::unique_ptr<HttpClient> client(HttpSettings settings = {}) {
    TlsSettings tls{&profile_, pins_.get(), (world_.dir() / "tls.log").string()};
    return std::make_unique<HttpClient>(std::move(settings), MakeDialers(dial_, tls));
  }

  // An HTTPS peer reachable as https://<name>:<port>.
  std::unique_ptr<HttpPeer> https(const std::string& name,
                                  std::function<PeerReply(const PeerRequest&)> handler) {
    auto cert = world_.certFor(world_.name(name));
    return std::make_unique<HttpPeer>(HttpPeer::Options{"127.0.0.1", cert.cert_file, cert.key_file},
                                      std::move(handler));
  }

  static std::string url(const std::string& scheme, const std::string& host, uint16_t port,
                         const std::string& path) {
    return scheme + "://" + host + ":" + std::to_string(port) + path;
  }

  lab::NetWorld world_{"127.0.0.91"};
  std::unique_ptr<PolicySource> pins_;
  DialConfig dial_;
  ClientHelloProfile profile_;
  Context ctx_ = Context::Background();
};

Request req(std::string method, std::string url, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

PeerReply ok(std::string body = "ok") { return PeerReply{200, {}, std::move(body)}; }
PeerReply redirect(int status, std::string location) {
  return PeerReply{status, {{"Location", location}}, ""};
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  auto peer = https("hop.vexa.test", [](const PeerRequest& r) {
    int n = std::stoi(r.target.substr(1));
    return n == 0 ? ok("landed") : redirect(302, "/" + std::to_string(n - 1));
  });
  auto http = client();
  auto ten = http->Do(ctx_, req("GET", url("https", "hop.vexa.test", peer->port(), "/10")));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->body, "landed");
  auto eleven = http->Do(ctx_, req("GET", url("https", "hop.vexa.test", peer->port(), "/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), "too_many_redirects: stopped after 10");
}

TEST_F(HttpClientTest, SeeOtherTurnsPostIntoGetAndTemporaryRedirectKeepsTheBody) {
  auto peer = https("post.vexa.test", [](const PeerRequest& r) {
    if (r.target == "/303") return redirect(303, "/end");
    if (r.target == "/307") return redirect(307, "/end");
    return ok(r.method + ":" + r.body);
  });
  auto http = client();
  auto see_other = http->Do(ctx_, req("POST", url("https", "post.vexa.test", peer->port(), "/303"), "data"));
  ASSERT_TRUE(see_other.ok()) << see_other.error();
  EXPECT_EQ(see_other->body, "GET:");
  auto temporary = http->Do(ctx_, req("POST", url("https", "post.vexa.test", peer->port(), "/307"), "data"));
  ASSERT_TRUE(temporary.ok()) << temporary.error();
  EXPECT_EQ(temporary->body, "POST:data");
}

TEST_F(HttpClientTest, BasicCredentialsStayWithTheOriginalHostAndOffPlainHttp) {
  auto other = https("other.vexa.test", [](const PeerRequest&) { return ok(); });
  auto origin = https("origin.vexa.test", [&](const PeerRequest& r) {
    if (r.target == "/away") return redirect(302, url("https", "other.vexa.test", other->port(), "/landing"));
    if (r.target == "/here") return redirect(302, "/landing");
    return ok();
  });
  HttpPeer plain({}, [](const PeerRequest&) { return ok(); });
  auto http = client();
  Request with_auth = req("GET", url("https", "origin.vexa.test", origin->port(), "/here"));
  with_auth.basic_auth = BasicAuth{"a@b.c", "secret"};
  ASSERT_TRUE(http->Do(ctx_, with_auth).ok());
  with_auth.url = url("https", "origin.vexa.test", origin->port(), "/away");
  ASSERT_TRUE(http->Do(ctx_, with_auth).ok());
  with_auth.url = url("http", "127.0.0.1", plain.port(), "/clear");
  ASSERT_TRUE(http->Do(ctx_, with_auth).ok());

  auto at_origin = origin->requests();
  ASSERT_EQ(at_origin.size(), 3u);
  for (const auto& r : at_origin) EXPECT_EQ(r.header("Authorization"), "Basic YUBiLmM6c2VjcmV0") << r.target;
  ASSERT_EQ(other->requests().size(), 1u);
  EXPECT_EQ(other->requests()[0].header("Authorization"), "");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("Authorization"), "");
}

TEST_F(HttpClientTest, ReplyBodiesAreLimited) {
  auto peer = https("big.vexa.test", [](const PeerRequest& r) {
    return ok(std::string(r.target == "/small" ? 2048 : 5u << 20, 'x'));
  });
  auto http = client();
  Request small = req("GET", url("https", "big.vexa.test", peer->port(), "/small"));
  small.max_body = 1024;
  auto refused = http->Do(ctx_, small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "http_body_too_large: limit=1024");
  // A subscription profile of several MB fits the default limit.
  auto profile = http->Do(ctx_, req("GET", url("https", "big.vexa.test", peer->port(), "/profile")));
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_EQ(profile->body.size(), 5u << 20);
}

// Peers that announce or send more than the limit, however the body is
// framed: each request fails with the limit error before the body is held in
// memory (an announced length is never reserved), and the process stays up.
TEST_F(HttpClientTest, HostilePeersFailWithTheLimitError) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  const std::string huge = ok_head + "Content-Length: 1000000000000\r\n\r\n";
  const std::string chunked = ok_head + "Transfer-Encoding: chunked\r\n\r\n";
  auto raw = [](std::string bytes, bool hold = false) {
    PeerReply r;
    r.raw = std::move(bytes);
    r.hold = hold;
    return r;
  };
  struct Case {
    const char* name;
    PeerReply reply;
  } cases[] = {
      {"huge length, body bytes in the header's read", raw(huge + std::string(300, 'x'), true)},
      {"huge length, the header alone", raw(huge, true)},
      {"length one past the limit", raw(ok_head + "Content-Length: 1025\r\n\r\n" + std::string(1025, 'x'))},
      {"chunks adding up past the limit",
       raw(chunked + "400\r\n" + std::string(1024, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n")},
      {"one huge chunk", raw(chunked + "FFFFFFFFFFFF\r\nxxxx", true)},
      {"body up to the close past the limit", raw(ok_head + "\r\n" + std::string(2048, 'x'))},
  };
  for (const auto& c : cases) {
    HttpPeer peer({}, [&](const PeerRequest&) { return c.reply; });
    Request r = req("GET", url("http", "127.0.0.1", peer.port(), "/"));
    r.max_body = 1024;
    auto got = client()->Do(ctx_, r);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), "http_body_too_large: limit=1024") << c.name;
    // Read as it comes, the body stops at the limit too.
    size_t read = 0;
    auto streamed = client()->Do(ctx_, r, [&](int, BodySource& body) {
      char buf[100];
      for (auto n = body.Read(buf, sizeof buf); n && *n; n = body.Read(buf, sizeof buf)) read += *n;
    });
    ASSERT_FALSE(streamed.ok()) << c.name;
    EXPECT_EQ(streamed.error(), "http_body_too_large: limit=1024") << c.name;
    EXPECT_LE(read, 1024u) << c.name;
  }
  // The limit itself is allowed.
  HttpPeer exact({}, [](const PeerRequest&) { return ok(std::string(1024, 'x')); });
  Request r = req("GET", url("http", "127.0.0.1", exact.port(), "/"));
  r.max_body = 1024;
  auto got = client()->Do(ctx_, r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->body.size(), 1024u);
}

// A reader gets the final reply's body as it comes (a redirect's is read
// past); a connection whose body it left unread is not kept for another request.
TEST_F(HttpClientTest, AReaderTakesTheBodyAsItComes) {
  HttpPeer peer({}, [](const PeerRequest& r) {
    return r.target == "/moved" ? PeerReply{302, {{"Location", "/body"}}, "moved body"} : ok(std::string(5000, 'b'));
  });
  auto http = client();
  std::string base = url("http", "127.0.0.1", peer.port(), "");
  std::string whole;
  int seen_status = 0;
  auto got = http->Do(ctx_, req("GET", base + "/moved"), [&](int status, BodySource& body) {
    seen_status = status;
    char buf[700];
    for (auto n = body.Read(buf, sizeof buf); n && *n; n = body.Read(buf, sizeof buf)) whole.append(buf, *n);
  });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(whole, std::string(5000, 'b'));
  EXPECT_EQ(http->IdleConnections(), 1u);

  auto partly = http->Do(ctx_, req("GET", base + "/body"), [&](int, BodySource& body) {
    char buf[10];
    (void)body.Read(buf, sizeof buf);
  });
  ASSERT_TRUE(partly.ok()) << partly.error();
  EXPECT_EQ(http->IdleConnections(), 0u);
}

TEST_F(HttpClientTest, OneLimitCoversTheWholeRequest) {
  auto peer = https("slow.vexa.test", [](const PeerRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return ok();
  });
  HttpSettings settings;
  settings.timeout = std::chrono::milliseconds(300);
  auto http = client(settings);
  auto got = http->Do(ctx_, req("GET", url("https", "slow.vexa.test", peer->port(), "/")));
  ASSERT_FALSE(got.ok());
  // On a loaded machine the limit can run out during the handshake already,
  // which names the step it ended ("connect_failed: <addr>: request_timeout").
  EXPECT_THAT(got.error(), ::testing::AnyOf(::testing::Eq("request_timeout"),
                                            ::testing::MatchesRegex("connect_failed: .*: request_timeout")));

  // The limit holds while the reply keeps coming: a reader slower than its
  // peer (8 MiB taken 4 KiB each 2 ms) always finds the next bytes ready,
  // and is stopped all the same.
  HttpPeer flood({}, [](const PeerRequest&) { return ok(std::string(8u << 20, 'b')); });
  auto slow_reader = http->Do(ctx_, req("GET", url("http", "127.0.0.1", flood.port(), "/")), [](int, BodySource& body) {
    char buf[4096];
    for (auto n = body.Read(buf, sizeof buf); n && *n; n = body.Read(buf, sizeof buf))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ASSERT_FALSE(slow_reader.ok());
  EXPECT_EQ(slow_reader.error(), "request_timeout");
}

TEST_F(HttpClientTest, CancelledContextFailsTheRequest) {
  auto peer = https("cancel.vexa.test", [](const PeerRequest&) { return ok(); });
  platform::CancelSource source;
  source.Cancel();
  Context cancelled = source.context();
  auto got = client()->Do(cancelled, req("GET", url("https", "cancel.vexa.test", peer->port(), "/")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "context canceled");
}

TEST_F(HttpClientTest, IdleConnectionsAreReusedUntilClosed) {
  auto peer = https("pool.vexa.test", [](const PeerRequest& r) {
    PeerReply reply = ok();
    reply.close = r.target == "/close";
    return reply;
  });
  auto http = client();
  std::string base = url("https", "pool.vexa.test", peer->port(), "");
  ASSERT_TRUE(http->Do(ctx_, req("GET", base + "/a")).ok());
  ASSERT_TRUE(http->Do(ctx_, req("GET", base + "/b")).ok());
  EXPECT_EQ(peer->connections(), 1);
  EXPECT_EQ(http->IdleConnections(), 1u);

  http->CloseIdleConnections();
  EXPECT_EQ(http->IdleConnections(), 0u);
  ASSERT_TRUE(http->Do(ctx_, req("GET", base + "/c")).ok());
  EXPECT_EQ(peer->connections(), 2);

  // A connection the server closes is noticed before it would be reused.
  ASSERT_TRUE(http->Do(ctx_, req("GET", base + "/close")).ok());
  ASSERT_TRUE(http->Do(ctx_, req("POST", base + "/after")).ok());
  EXPECT_EQ(peer->connections(), 3);
}

TEST_F(HttpClientTest, HttpsGoesThroughTheProxyTunnel) {
  auto peer = https("tunnelled.vexa.test", [](const PeerRequest&) { return ok("inside"); });
  lab::ProxyPeer proxy("Basic dTpw");
  HttpSettings settings;
  settings.proxy.https_proxy = "http://u:p@" + proxy.HostPort();
  auto got = client(settings)->Do(ctx_, req("GET", url("https", "tunnelled.vexa.test", peer->port(), "/x")));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->body, "inside");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "tunnelled.vexa.test:" + std::to_string(peer->port()));
  EXPECT_EQ(peer->requests().at(0).target, "/x");
}

TEST_F(HttpClientTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
  lab::ProxyPeer proxy;
  HttpSettings settings;
  settings.proxy.http_proxy = proxy.HostPort();
  auto got = client(settings)->Do(ctx_, req("GET", "http://plain.vexa.test:8080/p?q=1"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->body, "via-proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://plain.vexa.test:8080/p?q=1");
}

TEST_F(HttpClientTest, ProxyRefusingTheTunnelIsTheRequestError) {
  lab::ProxyPeer proxy("Basic bm9wZTpub3Bl");
  HttpSettings settings;
  settings.proxy.https_proxy = proxy.HostPort();
  auto got = client(settings)->Do(ctx_, req("GET", "https://refused.vexa.test/"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "proxy_connect_failed: status=407");
}

TEST(ProxyFor, EnvironmentRules) {
  ProxyConfig c{"http://hp:3128", "hs:3129",
                "*.skip.test, exact.test, 10.0.0.0/8, 192.168.1.1, ported.test:8443"};
  struct Case {
    std::string url;
    std::string proxy;  // host:port, or "" for direct
  };
  const Case cases[] = {
      {"https://api.example.test/", "hs:3129"},
      {"http://api.example.test/", "hp:3128"},
      {"https://127.0.0.1:9090/", ""},
      {"http://localhost/", ""},
      {"https://[::1]/", ""},
      {"https://a.skip.test/", ""},
      {"https://skip.test/", "hs:3129"},
      {"https://exact.test/", ""},
      {"https://sub.exact.test/", ""},
      {"https://notexact.test/", "hs:3129"},
      {"https://10.1.2.3/", ""},
      {"https://192.168.1.1/", ""},
      {"https://192.168.1.2/", "hs:3129"},
      {"https://ported.test:8443/", ""},
      {"https://ported.test/", "hs:3129"},
  };
  for (const auto& c2 : cases) {
    auto target = ParseUrl(c2.url);
    ASSERT_TRUE(target.ok()) << c2.url;
    auto got = c.ProxyFor(target.value());
    ASSERT_TRUE(got.ok()) << c2.url;
    EXPECT_EQ(got.value() ? got.value()->HostPort() : "", c2.proxy) << c2.url;
  }
  // A range is an address, '/' and decimal digits of a length within the
  // family, no more digits than its longest length has: anything else covers
  // nothing (atoi read "10.0.0.0/" as /0).
  struct Range {
    const char* entry;
    const char* url;
    bool direct;
  };
  const Range ranges[] = {
      {"10.0.0.0/", "https://10.1.2.3/", false},       {"10.0.0.0/8x", "https://10.1.2.3/", false},
      {"10.0.0.0/-0", "https://10.1.2.3/", false},     {"10.0.0.0/+8", "https://10.1.2.3/", false},
      {"10.0.0.0/33", "https://10.1.2.3/", false},     {"10.0.0.0/4294967304", "https://10.1.2.3/", false},
      {"10.0.0.0/008", "https://10.1.2.3/", false},    {"0.0.0.0/000", "https://10.1.2.3/", false},
      {"10.0.0.0/08", "https://10.1.2.3/", true},      {"::/0000", "https://[fd00::1]/", false},
      {"fd00::/0008", "https://[fd00::1]/", false},    {"fd00::/008", "https://[fd00::1]/", true},
      {"::/000", "https://[fd00::1]/", true},
  };
  for (const Range& r : ranges) {
    ProxyConfig ranged{"", "hs:3129", r.entry};
    EXPECT_EQ(!ranged.ProxyFor(ParseUrl(r.url).value()).value().has_value(), r.direct) << r.entry;
  }
  ProxyConfig socks{"", "socks5://s:1080", ""};
  EXPECT_EQ(socks.ProxyFor(ParseUrl("https://x.test/").value()).error(), "proxy_scheme_unsupported: socks5");
  EXPECT_TRUE((ProxyConfig{"", "", "*"}).ProxyFor(ParseUrl("https://x.test/").value()).ok());
}

TEST(ResolveReference, LocationForms) {
  Url base = ParseUrl("https://a.test:8443/dir/page?x=1").value();
  EXPECT_EQ(ResolveReference(base, "/abs").value().str(), "https://a.test:8443/abs");
  EXPECT_EQ(ResolveReference(base, "rel?y=2").value().str(), "https://a.test:8443/dir/rel?y=2");
  EXPECT_EQ(ResolveReference(base, "../up").value().str(), "https://a.test:8443/up");
  EXPECT_EQ(ResolveReference(base, "//b.test/p").value().str(), "https://b.test/p");
  EXPECT_EQ(ResolveReference(base, "http://c.test/q#frag").value().str(), "http://c.test/q");
  EXPECT_EQ(EscapePathSegment("a b/é~"), "a%20b%2F%C3%A9~");
}

// A URL goes into the request line and the Host header as written: a line
// break there would start a header of the URL's own.
TEST(ParseUrl, ControlCharactersAndStrayHostCharactersRefused) {
  const std::vector<std::string> urls = {"https://h.test/a\r\nX-Injected: 1", "https://h.test\r\nX: 1/",
                                         "http://h.test/\x7f", "https://user\x10@h.test/",
                                         std::string("http://h.test/a\0b", 17)};
  for (const std::string& url : urls) {
    EXPECT_EQ(ParseUrl(url).error(), "invalid_url: invalid control character in URL") << url;
  }
  for (const char* url : {"http://h test/", "http://[[::1]:80/", "http://a]b/"})
    EXPECT_EQ(ParseUrl(url).error(), "invalid_url: invalid character in host") << url;
  EXPECT_EQ(ParseUrl("http://[::1]:9090/x").value().str(), "http://[::1]:9090/x");
  Url base = ParseUrl("https://a.test/dir/").value();
  EXPECT_EQ(ResolveReference(base, "/next\tpage").error(), "invalid_url: invalid control character in URL");
  EXPECT_EQ(ResolveReference(base, "next page").value().path, "/dir/next page");  // a blank in a path is no break
}

}  // namespace
}  // namespace vexa::router::transport
