// One request through the local API daemon, as any local program could write
// it to the socket: the request line and target, headers, a body by length or
// in chunks, every route and method. The service is a stand-in that runs
// nothing and echoes what it was given into its replies, so outside texts
// reach the reply's JSON too. Whatever arrives, the reply is one well-formed
// HTTP response (no header broken by a stray line break, none longer than a
// redirect's bound whatever the request held, a body of the length announced,
// valid JSON where JSON is announced), and the audit log gains at most one
// line of its own (a header cannot start another).
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "router/internal/daemon/exchange.h"
#include "router/internal/daemon/request_url.h"
#include "router/internal/daemon/server.h"
#include "router/internal/platform/clock.h"
#include "router/internal/platform/files.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router;
using platform::Context;
using service::LifecycleResult;

namespace {

class EchoService : public service::API {
 public:
  contract::LoginResponse Login(const Context&, const std::string& email, const std::string& token) override {
    return {!email.empty(), email, token.empty(), token};
  }
  contract::OKResponse Logout(const Context&) override { return {true, ""}; }
  contract::ServicesResponse Services(const Context&, const std::string& userid) override {
    return {true, "", "[]", userid};
  }
  contract::PlanSelectResponse PlanSelect(const Context&, const std::string& plan_id) override {
    contract::PlanSelectResponse r;
    r.ok = true;
    r.sub_url = plan_id;
    r.service = "{}";
    return r;
  }
  contract::StatusResponse Status(const Context&, const std::string& switch_, const std::string& mode,
                                  const std::string& region, const std::string& current) override {
    return {true, switch_, mode, region, current, ""};
  }
  contract::ProxiesResponse Proxies(const Context&) override { return {true, "a", {"a", "b"}, false, ""}; }
  contract::SettingsResponse Settings(const Context&, const std::string& backend, const std::string& tun,
                                      const std::string& port) override {
    return {!backend.empty(), tun, port};
  }
  contract::DiagResponse Diag(const Context&) override { return {true, "id", ""}; }
  contract::DevResponse Dev(const Context&) override { return {}; }
  contract::ConfigResponse Config(const Context&) override { return {}; }
  contract::OKResponse Restore(const Context&) override { return {false, "restore"}; }
  service::DiagDownload DiagDownloadPath(const std::string&) override { return {}; }

  LifecycleResult Ensure(const Context&) override { return {true, ""}; }
  LifecycleResult Update(const Context&, bool force) override { return {force, "update"}; }
  LifecycleResult Retry(const Context&) override { return {true, ""}; }
  LifecycleResult Profile(const Context&) override { return {true, ""}; }
  LifecycleResult ProfileRetry(const Context&) override { return {true, ""}; }
  LifecycleResult Healthcheck(const Context&) override { return {false, "unhealthy"}; }
  LifecycleResult RuntimeSync(const Context&) override { return {true, ""}; }
  LifecycleResult Reload(const Context&) override { return {true, ""}; }
  LifecycleResult Patch(const Context&) override { return {true, ""}; }
  LifecycleResult DNSOn(const Context&) override { return {true, ""}; }
  LifecycleResult DNSOff(const Context&) override { return {true, ""}; }
  LifecycleResult FWOn(const Context&) override { return {true, ""}; }
  LifecycleResult FWOff(const Context&) override { return {true, ""}; }
  LifecycleResult NetTuneOn(const Context&) override { return {true, ""}; }
  LifecycleResult NetTuneOff(const Context&) override { return {true, ""}; }
  LifecycleResult Cron(const Context&, bool remove) override { return {remove, "cron"}; }
  void FirewallInclude(const Context&) override {}
};

struct World {
  platform::ManualClock clock{platform::Clock::WallTime{} + std::chrono::hours(24 * 365 * 30)};
  EchoService api;
  std::string audit = vexa::fuzz::scratch_dir() + "/audit.log";
  daemon::Server server{api, daemon::ServerOptions{audit, &clock}};
};

constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "post"};

// A header value may hold a tab; nothing else below a blank, and no DEL.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// The request as sent: the raw bytes, or (first byte odd) a request framed
// around the input's parts so that most inputs reach a route and its body.
std::string request_of(vexa::fuzz::Input& in) {
  const std::uint8_t mode = in.byte();
  if ((mode & 1) == 0) return std::string(in.rest());
  const std::string_view method = kMethods[in.byte() % std::size(kMethods)];
  const std::string target(in.part());
  const std::string headers(in.part());
  const std::string body(in.rest());
  std::string req = std::string(method) + " " + target + " HTTP/1.1\r\nHost: unix\r\n" + headers;
  if (mode & 2) {
    req += "Transfer-Encoding: chunked\r\n\r\n";
    if (!body.empty()) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      req += size + body + "\r\n";
    }
    req += "0\r\n\r\n";
  } else {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return req;
}

void check_reply(std::string reply) {
  if (reply.empty()) return;  // no reply: a request cut short
  // The interim answer to "Expect: 100-continue" before the reply itself.
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (reply.starts_with(kContinue)) reply.erase(0, kContinue.size());
  VEXA_FUZZ_CHECK(reply.starts_with("HTTP/1.1 ") && reply.size() > 12, reply.substr(0, 40));
  const int status = std::stoi(reply.substr(9, 3));
  VEXA_FUZZ_CHECK(status >= 200 && status < 600, reply.substr(0, 40));

  const std::size_t end = reply.find("\r\n\r\n");
  VEXA_FUZZ_CHECK(end != std::string::npos, reply);
  const std::string_view head(reply.data(), end);
  const std::string_view body = std::string_view(reply).substr(end + 4);
  std::optional<std::size_t> length;
  bool json = false;
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    std::size_t next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(at, next - at);
    VEXA_FUZZ_CHECK(!has_control(line), "a header line with a control character: " + std::string(line));
    VEXA_FUZZ_CHECK(line.size() <= daemon::kMaxLocation + 16, "a header line of " + std::to_string(line.size()));
    VEXA_FUZZ_CHECK(line.find(": ") != std::string_view::npos, "not a header: " + std::string(line));
    if (line.starts_with("Content-Length: ")) length = std::stoull(std::string(line.substr(16)));
    if (line == "Content-Type: application/json") json = true;
    at = next + 2;
  }
  VEXA_FUZZ_CHECK(length.has_value(), "no Content-Length");
  // A HEAD request gets the headers alone.
  VEXA_FUZZ_CHECK(body.size() == *length || body.empty(), reply);
  if (json && !body.empty()) VEXA_FUZZ_CHECK(nlohmann::json::accept(body), std::string(body));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::process_wide<World>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = vexa::fuzz::process_wide<World>();
  vexa::fuzz::Input in(data, size);
  const std::string request = request_of(in);

  ::unlink(w.audit.c_str());
  check_reply(daemon::ServeBytes(w.server, request));
  if (auto audit = platform::ReadFile(w.audit)) {
    const std::string_view log = *audit;
    VEXA_FUZZ_CHECK(log.ends_with('\n') && !has_control(log.substr(0, log.size() - 1)), std::string(log));
  }

  // The request target alone: the clean path is clean, and cleaning it again changes nothing.
  const std::string_view target = vexa::fuzz::as_text(data, size);
  if (auto url = daemon::ParseRequestTarget(target)) {
    const std::string clean = daemon::CleanURLPath(url->path);
    VEXA_FUZZ_CHECK(clean.starts_with('/') && daemon::CleanURLPath(clean) == clean, clean);
    VEXA_FUZZ_CHECK(clean.find("//") == std::string::npos && clean.find("/./") == std::string::npos &&
                        clean.find("/../") == std::string::npos,
                    clean);
    const std::string escaped = daemon::EscapePath(clean);
    for (unsigned char c : escaped) VEXA_FUZZ_CHECK(c > 0x20 && c < 0x7f, escaped);
    (void)daemon::QueryValue(url->raw_query, "id");
  }
  return 0;
}
