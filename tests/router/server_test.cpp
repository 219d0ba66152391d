// The daemon's request handling on bytes: routes and methods, query and body
// decoding, the audit line, the reply bytes, hostile requests and the
// diagnostic download. The service is a recording stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "router/internal/contract/responses.h"
#include "router/internal/daemon/exchange.h"
#include "router/internal/daemon/server.h"
#include "router/internal/platform/event_log.h"
#include "router/internal/platform/files.h"
#include "tests/router/api_stub.h"
#include "tests/router/http_reply.h"
#include "tests/router/test_dir.h"

namespace vexa::router::daemon {
namespace {

using platform::Context;
using service::LifecycleResult;

// Records each call as "Operation[arg|arg]".
class RecordingService : public testing::APIStub {
 public:
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string pack_path;  // what DiagDownloadPath answers for the id "good"
  // Goes into the services reply as raw JSON; a test sets it to invalid text to make the encoding
  // of the reply fail.
  std::string services_raw = "[1]";

  // Arguments are recorded exactly as the server decoded them, with "|" between them, so a test
  // sees trimming and defaults in the recorded string.
  contract::LoginResponse Login(const Context&, const std::string& e, const std::string& t) override {
    Record("Login[" + e + "|" + t + "]");
    return {true, "u1", false, ""};
  }
  contract::ServicesResponse Services(const Context&, const std::string& userid) override {
    Record("Services[" + userid + "]");
    return {true, "", services_raw, ""};
  }
  // The four values arrive in the order switch, mode, region, currentRegion, and a missing one is
  // recorded as an empty place, as in "Status[|||]".
  contract::StatusResponse Status(const Context&, const std::string& a, const std::string& b, const std::string& c,
                                  const std::string& d) override {
    Record("Status[" + a + "|" + b + "|" + c + "|" + d + "]");
    return {true, "1", "rule", "Japan", "", ""};
  }
  contract::OKResponse Logout(const Context&) override {
    Record("Logout");
    return {true, ""};
  }
  contract::ConfigResponse Config(const Context&) override {
    Record("Config");
    return {};
  }
  // The message holds "<", "&" and ">" so that the reply shows how the encoder escapes them.
  LifecycleResult Update(const Context&, bool force) override {
    Record(force ? "Update[force]" : "Update");
    return {true, "updated <&>"};
  }
  // Reports a failed operation on purpose: the daemon still answers with HTTP status 200, and the
  // failure travels in the body.
  LifecycleResult Cron(const Context&, bool remove) override {
    Record(remove ? "Cron[remove]" : "Cron");
    return {false, "cron_failed"};
  }
  LifecycleResult DNSOn(const Context&) override {
    Record("DNSOn");
    return {true, ""};
  }
  // Any id but "good" gets a default result, which the daemon answers with 404. The id is compared
  // untrimmed, so trimming is left to the server.
  service::DiagDownload DiagDownloadPath(const std::string& id) override {
    Record("DiagDownloadPath[" + id + "]");
    if (id == "good") return {pack_path, true};
    return {};
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_, which Record appends to and calls() copies.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// One daemon with its own folder, clock and service. The server holds on to the other members, so
// it is declared last: it is built after them and destroyed before them.
struct Harness {
  testing::TestDir dir;
  // The clock stands at 10,950 days after the epoch, so the time in an audit line is known
  // beforehand.
  platform::ManualClock clock{platform::Clock::WallTime{} + std::chrono::hours(24 * 365 * 30)};
  RecordingService api;
  Server server{api, ServerOptions{dir / "audit.log", &clock}};

  std::string Serve(const std::string& request) { return ServeBytes(server, request); }
  // A log that was not written reads as empty, so "no audit" is a plain comparison with "".
  std::string Audit() {
    auto log = platform::ReadFile(dir / "audit.log");
    return log ? *log : "";
  }
  // Uses the clock and formatter of the platform code, so the expected line holds in any time
  // zone.
  std::string AuditLine(const std::string& source, const std::string& op) {
    return platform::FormatLocalTime(clock.Now()) + " audit source=" + source + " operation=" + op + "\n";
  }
};

// Takes any method, not just GET. Whatever is passed as extra must be whole header lines, each
// with its own line end, because the blank line that closes the header follows directly.
std::string Get(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: unix\r\n" + extra + "\r\n";
}

// Content-Length is taken from the body, so requests with a false length are written out by hand
// in the tests. As in Get, extra holds whole header lines.
std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: unix\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

testing::HttpReply Parse(const std::string& reply) { return testing::ParseHttpReply(reply); }

// The answer to any path without a route, compared byte for byte: two-space indent and no final
// newline. The lifecycle routes are not listed, though they work.
const std::string kEndpoints =
    "{\n  \"endpoints\": [\n    \"/config\",\n    \"/dev\",\n    \"/login\",\n    \"/services\",\n    \"/plan\",\n"
    "    \"/logout\",\n    \"/status\",\n    \"/proxies\",\n    \"/restore\",\n    \"/settings\",\n    \"/diag\",\n"
    "    \"/diag_download\",\n    \"/healthz\"\n  ],\n  \"ok\": true\n}";

TEST(DaemonServer, ReplyBytesAreTheEncodedRecordWithItsHeaders) {
  Harness h;
  // The body counts 16 bytes, including its two line feeds and the two spaces of indent.
  EXPECT_EQ(h.Serve(Get("GET", "/healthz")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
            "{\n  \"ok\": true\n}");

  auto status = Parse(h.Serve(Get("GET", "/status")));
  // The expected body is encoded from the same values the recording service returns.
  EXPECT_EQ(status.body, *contract::EncodeJson(contract::StatusResponse{true, "1", "rule", "Japan", "", ""}));
  EXPECT_EQ(status.header("Content-Length"), std::to_string(status.body.size()));

  // Escaped as the router's JSON writes it, no final newline.
  EXPECT_EQ(Parse(h.Serve(Post("/lifecycle/update", ""))).body, "{\n  \"ok\": true,\n  \"message\": \"updated \\u003c\\u0026\\u003e\"\n}");

  // A reply that cannot be encoded (invalid raw JSON from the account service).
  h.api.services_raw = "{not json";
  // The service call succeeds and only the encoding fails, so the reply must be a complete 500 and
  // not a 200 with a broken body.
  auto broken = Parse(h.Serve(Get("GET", "/services")));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "internal_error\n");
  EXPECT_EQ(broken.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(broken.header("X-Content-Type-Options"), "nosniff");
}

TEST(DaemonServer, RoutesMethodsAndPaths) {
  // Paths are decoded first, so "/%68ealthz" reaches /healthz, and an unclean path is redirected
  // to its clean form with the query kept. The Location is escaped again: the line break in
  // "//b%0d%0aX:y" goes out as %0D%0A and cannot start a new header line. A trailing slash, as in
  // "/config/", is no reason to redirect; the path just has no route and gets the list.
  struct Case {
    std::string request;
    int status;
    std::string allow_or_location, body;  // body "" means: not checked
    // The exact calls expected; an empty list means that the service must not be reached.
    std::vector<std::string> calls;
  } cases[] = {
      {Get("GET", "/login"), 405, "POST", "Method Not Allowed\n", {}},
      {Get("PUT", "/status"), 405, "POST, GET", "Method Not Allowed\n", {}},
      {Get("get", "/config"), 405, "GET, POST", "Method Not Allowed\n", {}},  // methods are case-sensitive
      {Get("GET", "/diag_download?id=x", ""), 404, "<none>", "Not Found\n", {"DiagDownloadPath[x]"}},
      {Get("POST", "/diag_download"), 405, "GET", "", {}},
      {Get("GET", "/status"), 200, "<none>", "", {"Status[|||]"}},
      {Get("GET", "/nothing-here"), 200, "<none>", kEndpoints, {}},
      {Get("DELETE", "/"), 200, "<none>", kEndpoints, {}},
      {Get("GET", "/config/"), 200, "<none>", kEndpoints, {}},
      {Get("GET", "/lifecycle"), 200, "<none>", kEndpoints, {}},
      {Get("BREW", "/healthz"), 200, "<none>", "{\n  \"ok\": true\n}", {}},
      {Get("GET", "//config?a=1&b=%20"), 301, "/config?a=1&b=%20", "", {}},
      {Get("POST", "/lifecycle/./dns/../dns/on"), 301, "/lifecycle/dns/on", "", {}},
      {Get("GET", "/%2E%2E/healthz"), 301, "/healthz", "", {}},
      {Get("GET", "/a%0d%0aSet-Cookie:%20x/.."), 301, "/", "", {}},
      {Get("GET", "/b%0d%0aX:%20y/"), 200, "<none>", kEndpoints, {}},
      {Get("GET", "//b%0d%0aX:y"), 301, "/b%0D%0AX:y", "", {}},
      {Get("GET", "/%68ealthz"), 200, "<none>", "{\n  \"ok\": true\n}", {}},
      {Get("GET", "http://unix/healthz"), 200, "<none>", "{\n  \"ok\": true\n}", {}},
      {Get("GET", "/bad%zzescape"), 400, "<none>", "Bad Request\n", {}},
      {Get("OPTIONS", "*"), 400, "<none>", "Bad Request\n", {}},
      {"NOT HTTP AT ALL\r\n\r\n", 400, "<none>", "Bad Request\n", {}},
      {Get("GET", "/healthz", "X-Bad: a\x01" "b\r\n"), 400, "<none>", "Bad Request\n", {}},
  };
  for (const auto& c : cases) {
    // A new daemon for each case, so recorded calls and audit lines cannot come from an earlier
    // one.
    Harness h;
    auto r = Parse(h.Serve(c.request));
    SCOPED_TRACE(c.request);
    EXPECT_EQ(r.status, c.status);
    std::string header = c.status == 301 ? r.header("Location") : r.header("Allow");
    EXPECT_EQ(header, c.allow_or_location);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(h.api.calls(), c.calls);
    // Only a 200 that reached the service is exempt. The failed download calls the service and is
    // still not audited.
    if (c.status != 200 || c.calls.empty()) {
      EXPECT_EQ(h.Audit(), "");  // refused, listed or redirected: no audit
    }
  }
}

// What a request holds never makes a reply header of its size: a redirect
// whose Location would pass the bound answers 414, and a header field longer
// than the HTTP library stores answers 431 (both once threw out of the
// exchange and ended the daemon).
TEST(DaemonServer, ReplyHeadersStayBoundedWhateverTheRequestHolds) {
  const std::string k70(70000, 'a');
  // "/x" and "?q=" are 5 bytes of the Location.
  const std::string at_bound(kMaxLocation - 5, 'q'), past_bound(kMaxLocation - 4, 'q');
  // The bound applies to the Location, not to the request: "//x?q=" has one byte more than the
  // "/x?q=" sent back. With kMaxLocation - 5 filler bytes the Location has exactly kMaxLocation
  // bytes, and one more filler byte turns the 301 into 414.
  struct Case {
    // Labels the failure output, since a request here can be 70,000 bytes long.
    const char* name;
    std::string request;
    int status;
    std::string location;
  } cases[] = {
      {"an unclean path of 70,000 bytes", Get("GET", "//" + k70), 414, ""},
      {"an unclean path with a query of 70,000 bytes", Get("GET", "/a/../b?" + k70), 414, ""},
      {"a Location at the bound", Get("GET", "//x?q=" + at_bound), 301, "/x?q=" + at_bound},
      {"a Location one byte past it", Get("GET", "//x?q=" + past_bound), 414, ""},
      {"a byte above ASCII in the query", Get("GET", "//x?a=\x80" "b"), 301, "/x?a=%80b"},
      {"a source header of 70,000 bytes", Get("GET", "/status", "X-VEXA-Source: " + k70 + "\r\n"), 431, ""},
      {"any header of 70,000 bytes", Get("GET", "/healthz", "X-Other: " + k70 + "\r\n"), 431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto r = Parse(h.Serve(c.request));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location"), c.location.empty() ? "<none>" : c.location);
    // None of these may reach the service, not even the request for /status, a valid route whose
    // header is too large.
    EXPECT_EQ(h.api.calls(), std::vector<std::string>{});
  }
}

TEST(DaemonServer, HeadAnswersHeadersOnly) {
  Harness h;
  // Content-Length still tells the 16 bytes a GET would send, but nothing follows the blank line.
  EXPECT_EQ(h.Serve(Get("HEAD", "/healthz")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n");
  auto refused = Parse(h.Serve(Get("HEAD", "/login")));
  EXPECT_EQ(refused.status, 405);
  // "Method Not Allowed" and its newline are 19 bytes, announced but not sent.
  EXPECT_EQ(refused.header("Content-Length"), "19");
  EXPECT_EQ(refused.body, "");
}

TEST(DaemonServer, QueryAndBodyDecoding) {
  // 2 MiB of spaces, which is 200000 in hexadecimal, the size line of the chunked case below.
  // Spaces after a JSON value are harmless, so only the size can make that body count as empty.
  const std::string big(2 << 20, ' ');
  // In a query the first value of a name wins, and a pair with a ";" or a bad escape is dropped:
  // "x;userid=9&userid=3" gives 3. A POST to /services, /status or /login takes its fields from
  // the body alone, while the lifecycle flags come from the query. Body names match in any case,
  // query names do not. A field of the wrong type stays empty without spoiling the others. Flags
  // are trimmed and only "1" sets them, so "+1+", decoded to " 1 ", counts and "true" does not.
  struct Case {
    std::string request;
    std::string call;
  } cases[] = {
      {Get("GET", "/services?userid=%2042%20"), "Services[42]"},
      {Get("GET", "/services?userid=1&userid=2"), "Services[1]"},
      {Get("GET", "/services?x;userid=9&userid=3"), "Services[3]"},
      {Get("GET", "/services?userid=%zz&userid=4"), "Services[4]"},
      {Post("/services?userid=42", "{}"), "Services[]"},  // the body wins over the query
      {Get("GET", "/status?switch=on&mode=a+b&region=%20x%20&currentRegion=US%2BWest"), "Status[on|a b| x |US+West]"},
      {Post("/status?switch=on", ""), "Status[|||]"},
      {Post("/status", " \n\t"), "Status[|||]"},
      {Post("/status", "{"), "Status[|||]"},
      {Post("/status", "[1,2]"), "Status[|||]"},
      {Post("/status", R"({"SWITCH":"on","Mode":"rule","currentregion":"JP","unknown":1})"), "Status[on|rule||JP]"},
      {Post("/status", R"({"switch":1,"mode":"rule","region":null})"), "Status[|rule||]"},
      {Post("/login", R"({"email":"a\u0000b","token":"p\r\nw"})"), std::string("Login[a\0b|p\r\nw]", 15)},
      {Post("/lifecycle/update?force=+1+", ""), "Update[force]"},
      {Post("/lifecycle/update?force=%201%09", ""), "Update[force]"},
      {Post("/lifecycle/update?force=true", ""), "Update"},
      {Post("/lifecycle/update?force=1&force=0", ""), "Update[force]"},
      {Post("/lifecycle/update?Force=1", ""), "Update"},
      {Post("/lifecycle/cron?remove=1", ""), "Cron[remove]"},
      {Post("/lifecycle/cron", ""), "Cron"},
      // Bodies over the limit are never read and count as empty, whatever
      // their length claims: announced only, or sent in the first read.
      {"POST /login HTTP/1.1\r\nHost: unix\r\nContent-Length: 1000000000000\r\n\r\n{\"email\":\"x\"}", "Login[|]"},
      {"POST /login HTTP/1.1\r\nHost: unix\r\nContent-Length: 18446744073709551615\r\n\r\n", "Login[|]"},
      {Post("/login", R"({"email":"x"})" + big), "Login[|]"},
      {"POST /login HTTP/1.1\r\nHost: unix\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + big + "\r\n0\r\n\r\n",
       "Login[|]"},
      {"POST /login HTTP/1.1\r\nHost: unix\r\nTransfer-Encoding: chunked\r\n\r\nd\r\n{\"email\":\"c\"}\r\n0\r\n\r\n",
       "Login[c|]"},
      // A peer gone mid-body: the request counts as empty.
      {"POST /login HTTP/1.1\r\nHost: unix\r\nContent-Length: 50\r\n\r\n{\"email\":\"x\"", "Login[|]"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The trace is cut because some of the requests carry 2 MiB.
    SCOPED_TRACE(c.request.substr(0, 120));
    auto r = Parse(h.Serve(c.request));
    // Unusable bodies are no HTTP error: the service is called with empty values and the reply is
    // 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(h.api.calls(), std::vector<std::string>{c.call});
  }
}

TEST(DaemonServer, ExpectContinueOnlyForABodyThatWillBeRead) {
  Harness h;
  // The client waits for leave to send its body, so the interim reply must come before the final
  // one on the same connection.
  auto small = h.Serve(Post("/login", R"({"email":"e"})", "Expect: 100-continue\r\n"));
  EXPECT_TRUE(small.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << small;
  // This body is over the limit and will not be read, so the client is not told to send it. Login
  // still runs, with empty values.
  auto huge = h.Serve(
      "POST /login HTTP/1.1\r\nHost: unix\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n");
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 200 OK\r\n")) << huge;
  // The wrong method is refused before the body matters, so there is no interim reply and, as the
  // last check shows, no call.
  auto refused = h.Serve(Get("GET", "/login", "Expect: 100-continue\r\nContent-Length: 5\r\n"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 405 ")) << refused;
  EXPECT_EQ(h.api.calls(), (std::vector<std::string>{"Login[e|]", "Login[|]"}));
}

TEST(DaemonServer, AuditLineNamesSourceAndOperation) {
  Harness h;
  // Spaces around the source are trimmed. A missing or blank header, as in the next two requests,
  // is logged as "daemon".
  h.Serve(Post("/lifecycle/dns/on", "", "X-VEXA-Source:  binary-client \r\n"));
  h.Serve(Post("/status", ""));
  h.Serve(Post("/status", "", "X-VEXA-Source: \t \r\n"));
  h.Serve(Get("GET", "/healthz"));
  h.Serve(Get("GET", "/"));
  h.Serve(Get("GET", "/login"));
  // Header names match in any case.
  h.Serve(Post("/logout", "", "x-vexa-source: luci\r\n"));
  // A source of 60,000 bytes is cut as every logged field is.
  h.Serve(Post("/status", "", "X-VEXA-Source: " + std::string(60000, 's') + "\r\n"));
  // Comparing the whole log also proves the order, and that /healthz, the endpoint list and the
  // refused GET of /login left no line.
  EXPECT_EQ(h.Audit(), h.AuditLine("binary-client", "lifecycle_dns_on") + h.AuditLine("daemon", "status") +
                           h.AuditLine("daemon", "status") + h.AuditLine("luci", "logout") +
                           h.AuditLine(std::string(platform::kLogFieldLimit, 's'), "status"));
}

TEST(DaemonServer, RouteOperationWords) {
  EXPECT_EQ(Server::RouteOperation("/"), "root");
  EXPECT_EQ(Server::RouteOperation(""), "root");
  // Slashes turn into underscores, but hyphens stay, so "net-tune" remains one word. Slashes at
  // the start and end leave nothing behind.
  EXPECT_EQ(Server::RouteOperation("/lifecycle/net-tune/off"), "lifecycle_net-tune_off");
  EXPECT_EQ(Server::RouteOperation("/lifecycle/profile-retry/"), "lifecycle_profile-retry");
}

TEST(DaemonServer, IncompleteOrSilentRequestsGetNoReply) {
  Harness h;
  // Each input ends before the blank line that closes a header, so there is no request to answer,
  // not even with a 400.
  for (std::string request : {std::string(), std::string("GET /healthz HTTP/1.1\r\nHost: u"),
                              std::string("POST /login HTTP/1.1\r\nContent")}) {
    EXPECT_EQ(h.Serve(request), "") << request;
  }
  std::string flood = "GET /healthz HTTP/1.1\r\nHost: unix\r\n";
  while (flood.size() < (2 << 20)) flood += "X-Filler: " + std::string(100, 'a') + "\r\n";
  // The header is well formed and complete but over 2 MiB long; its size alone gets it refused.
  EXPECT_EQ(Parse(h.Serve(flood + "\r\n")).status, 431);
  EXPECT_TRUE(h.api.calls().empty());
}

// The header (request line to the blank line that ends it) may take
// exactly 1 MiB: one byte more is 431 and runs nothing.
TEST(DaemonServer, TheHeaderLimitIsOneMebibyteExactly) {
  // Builds a valid request of exactly total bytes. The fixed parts take 39, whole fields of 1,000
  // fill most of the rest, and the query takes what is left: for 1,048,576 that is 1,048 fields
  // and 537 bytes of padding.
  auto header_of = [](size_t total) {
    const std::string field = "X-Filler: " + std::string(988, 'a') + "\r\n";  // 1,000 bytes
    const size_t fixed = std::string("GET /status?p= HTTP/1.1\r\nHost: unix\r\n\r\n").size();
    std::string fields;
    while (fixed + fields.size() + field.size() <= total) fields += field;
    const std::string pad(total - fixed - fields.size(), 'p');  // the rest, in the query
    return "GET /status?p=" + pad + " HTTP/1.1\r\nHost: unix\r\n" + fields + "\r\n";
  };
  // The limit itself, one byte past it, and a little further.
  for (size_t total : {size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{1} << 20) + 32}) {
    SCOPED_TRACE(total);
    const std::string request = header_of(total);
    // Guards the builder: if it were off by a byte, the test would check the wrong limit.
    ASSERT_EQ(request.size(), total);
    Harness h;
    const int want = total <= (size_t{1} << 20) ? 200 : 431;
    EXPECT_EQ(Parse(h.Serve(request)).status, want);
    // A refused header must not reach the service, while the accepted one must reach it exactly
    // once.
    EXPECT_EQ(h.api.calls().size(), want == 200 ? 1u : 0u);
  }
}

TEST(DaemonServer, DiagDownloadSendsAPackOnce) {
  Harness h;
  h.api.pack_path = h.dir / "mihomo_diag_good.pack";
  // The length is given because the text holds a zero byte, where a plain literal would be cut.
  std::string pack("\x1f\x8b pack\0bytes", 13);
  ASSERT_TRUE(platform::WriteFileAtomic(h.api.pack_path, pack, 0600));
  // The recording service knows only "good", so this succeeds only if the server trims the id.
  auto first = Parse(h.Serve(Get("GET", "/diag_download?id=%20good%20")));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, pack);
  EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(first.header("Content-Disposition"), "attachment; filename=\"vexa-luci-log.pack\"");
  EXPECT_EQ(first.header("Content-Length"), "13");
  // Sending the pack also deletes it, which is what makes the download work once.
  EXPECT_FALSE(std::filesystem::exists(h.api.pack_path));
  // The service still names the same path as found, so this 404 comes from the file being gone.
  EXPECT_EQ(Parse(h.Serve(Get("GET", "/diag_download?id=good"))).status, 404);
  EXPECT_EQ(h.Audit(), "");

  // What someone planted at the pack's path in /tmp: a FIFO (a read would
  // block), a link to a file of ours (which must be neither sent nor removed).
  ASSERT_EQ(::mkfifo(h.api.pack_path.c_str(), 0666), 0);
  EXPECT_EQ(Parse(h.Serve(Get("GET", "/diag_download?id=good"))).status, 404);
  // The refused FIFO stays where it is: the server removes only what it has sent.
  EXPECT_TRUE(std::filesystem::exists(h.api.pack_path));
  // The name has to be free before the link can be made there.
  std::filesystem::remove(h.api.pack_path);
  std::string secret = h.dir / "secret";
  ASSERT_TRUE(platform::WriteFileAtomic(secret, "key", 0600));
  std::filesystem::create_symlink(secret, h.api.pack_path);
  EXPECT_EQ(Parse(h.Serve(Get("GET", "/diag_download?id=good"))).status, 404);
  EXPECT_EQ(*platform::ReadFile(secret), "key");
  // Asks about the link itself; exists() would follow it and report on the secret file.
  EXPECT_TRUE(std::filesystem::is_symlink(h.api.pack_path));
}

}  // namespace
}  // namespace vexa::router::daemon
