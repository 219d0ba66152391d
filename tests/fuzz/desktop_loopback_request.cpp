// One request through the desktop shell's loopback server, as any program on
// the computer could send it. The input is the request; the target adds the
// guard's headers (Host, the session cookie, Origin) as its first byte says,
// so requests get past the guard to the page files and the command channel.
// Whatever arrives, the server answers or closes in bounded time, and nothing
// but a refusal goes to a request without the session cookie.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "src/app/app_folders.h"
#include "src/app/command_table.h"
#include "src/app/event_hub.h"
#include "src/app/launch_guard.h"
#include "src/app/loopback_server.h"
#include "src/app/shell_handle.h"
#include "src/app/url_opener.h"
#include "src/app/worker_pool.h"
#include "src/version.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/loopback.h"

using namespace vexa::desktop;
using namespace vexa::desktop::app;

namespace {

// Checks the address as the real opener does, and opens nothing.
class CheckingOpener : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override { return check_openable_url(url); }
};

// The commands of this shell answer their arguments as JSON text, which
// nlohmann writes recursively: deeper than the readers of the product take
// (512 levels), the arguments are refused instead, as a command's reader
// refuses what it cannot read. The depth is found without recursion.
constexpr std::size_t kMaxDepth = 512;

CommandValue echo_arguments(const nlohmann::json& args) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&args, 1}};
  while (!open.empty()) {
    auto [value, depth] = open.back();
    open.pop_back();
    if (!value->is_structured()) continue;
    if (depth > kMaxDepth) return fail("invalid args: nested too deeply");
    for (const auto& member : *value) open.emplace_back(&member, depth + 1);
  }
  return JsonAnswer{args.dump()};
}

struct Shell {
  CommandTable table;
  EventHub hub;
  ShellHandle handle{hub, AppFolders({[](const char*) -> std::optional<std::string> { return std::nullopt; }, {}})};
  WorkerPool commands{"fuzz-commands", 2};
  WorkerPool blocking{"fuzz-blocking", 1};
  CommandDispatcher dispatcher{table, handle, commands, blocking};
  CheckingOpener opener;
  std::unique_ptr<LoopbackServer> server;
  std::string host;
  std::string origin;
  std::string cookie;

  Shell() {
    table.add("echo", [](const nlohmann::json& args, ApplicationHandle& app) -> CommandValue {
      app.emit("deploy_log", nlohmann::json("echo").dump());
      return echo_arguments(args);
    });
    table.add("fails", [](const nlohmann::json&, ApplicationHandle&) -> CommandValue { return fail("failed: status=1"); });
    table.add_blocking_run("deploy", [](const nlohmann::json& args, ApplicationHandle&) -> CommandValue {
      return echo_arguments(args);
    });
    ServerConfig config;
    config.dispatcher = &dispatcher;
    config.hub = &hub;
    config.opener = &opener;
    config.opener_pool = &commands;
    config.version = std::string(kInstallerVersion);
    config.page = page_assets();
    config.shell = shell_assets();
    server = std::make_unique<LoopbackServer>(std::move(config));
    if (!server->start()) std::abort();
    host = "127.0.0.1:" + std::to_string(server->port());
    origin = "http://" + host;
    const std::string set_cookie = server->guard().set_cookie_value();
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
};

int status_of(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(reply.c_str() + 9);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::process_wide<Shell>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Shell& s = vexa::fuzz::process_wide<Shell>();
  vexa::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string_view raw = in.rest();

  std::size_t line_end = raw.find('\n');
  std::string request(raw.substr(0, line_end == std::string_view::npos ? raw.size() : line_end + 1));
  if (line_end == std::string_view::npos) request += "\r\n";
  if (flags & 1) request += "Host: " + s.host + "\r\n";
  const bool with_cookie = flags & 2;
  if (with_cookie) request += "Cookie: " + s.cookie + "\r\n";
  if (flags & 4) request += "Origin: " + s.origin + "\r\n";
  if (flags & 8) request += "Content-Type: application/json\r\n";
  if (line_end != std::string_view::npos) request += raw.substr(line_end + 1);

  // The bound is wall-clock time, well above the few seconds a deep document
  // takes when the machine's cores are shared with builds.
  auto reply = vexa::fuzz::tcp_exchange(s.server->port(), request, std::chrono::seconds(60));
  VEXA_FUZZ_CHECK(reply.has_value(), "the server neither answered nor closed the connection");
  const int status = status_of(*reply);
  VEXA_FUZZ_CHECK(reply->empty() || status >= 100, reply->substr(0, 200));
  if (!with_cookie) VEXA_FUZZ_CHECK(status == 0 || status >= 400, reply->substr(0, 400));
  return 0;
}
