// The computer's routing table as the gateway detection reads it: the
// output of `route -n get default` and `netstat -rn` (macOS), and
// /proc/net/route (Linux).
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "src/local/gateway_detection.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

namespace {

void check_gateway(const std::optional<std::string>& gateway) {
  if (!gateway) return;
  VEXA_FUZZ_CHECK(!gateway->empty() && trim(*gateway) == *gateway, *gateway);
  VEXA_FUZZ_CHECK(gateway->find_first_of(".:") != std::string::npos, *gateway);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  if (which & 1) {
    auto gateway = gateway_from_proc_net_route(in.rest());
    check_gateway(gateway);
    in_addr address;
    if (gateway) VEXA_FUZZ_CHECK(inet_pton(AF_INET, gateway->c_str(), &address) == 1, *gateway);
    return 0;
  }
  // The two tools' outputs; a missing part is a tool that could not be started.
  const std::string route = utf8_lossy(in.part());
  const bool has_netstat = !in.empty();
  const std::string netstat = utf8_lossy(in.rest());
  struct RouteTools : Env {
    std::function<std::optional<std::string>(const std::string&)> output;
    void sleep_for(std::chrono::milliseconds) override {}
    Result<std::int64_t> unix_seconds() override { return std::int64_t{0}; }
    std::chrono::steady_clock::time_point monotonic_now() override { return {}; }
    std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>&) override {
      return output(program);
    }
  } tools;
  tools.output = [&](const std::string& program) -> std::optional<std::string> {
    if (program == "route") return (which & 2) ? std::nullopt : std::optional<std::string>(route);
    if (program == "netstat" && has_netstat) return netstat;
    return std::nullopt;
  };
  auto gateway = find_gateway_with_route_tools(tools);
  check_gateway(gateway);
  check_gateway(normalize_gateway(route));
  return 0;
}
