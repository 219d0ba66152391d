// The proxy kernel's controller as vexa-core reads it: the proxy groups by
// name, the whole proxies map, the running configuration's mode, and a region
// change followed until the kernel shows it. A loopback controller answers
// each path with its own part of the input.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/service/api_service.h"
#include "router/internal/service/controller_client.h"
#include "router/internal/transport/client.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/loopback.h"
#include "tests/fuzz/no_programs.h"
#include "tests/fuzz/router_shared.h"

using namespace vexa::router;

namespace {

struct Replies {
  std::string by_name[3];  // /proxies/Proxies, /proxies/Proxy, /proxies/GLOBAL
  std::string all;         // /proxies
  std::string configs;     // /configs
  std::uint8_t statuses = 0;
};

struct World {
  vexa::fuzz::ReplyPeer peer;
  std::mutex mu;
  Replies replies;
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());

  World() {
    peer.set_handler([this](const std::string& request) {
      std::lock_guard lock(mu);
      const std::string line = request.substr(0, request.find('\r'));
      const int failing = replies.statuses;
      auto pick = [&](int bit, const std::string& body) {
        return vexa::fuzz::controller_reply((failing >> bit) & 1 ? 404 : 200, body);
      };
      if (line.starts_with("GET /proxies/Proxies ")) return pick(0, replies.by_name[0]);
      if (line.starts_with("GET /proxies/Proxy ")) return pick(1, replies.by_name[1]);
      if (line.starts_with("GET /proxies/GLOBAL ")) return pick(2, replies.by_name[2]);
      if (line.starts_with("GET /proxies ")) return pick(3, replies.all);
      if (line.starts_with("GET /configs ")) return pick(4, replies.configs);
      return vexa::fuzz::controller_reply((failing >> 5) & 1 ? 500 : 204, "");
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::process_wide<World>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = vexa::fuzz::process_wide<World>();
  vexa::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  {
    std::lock_guard lock(w.mu);
    w.replies.statuses = in.byte();
    for (auto& part : w.replies.by_name) part = std::string(in.part());
    w.replies.all = std::string(in.part());
    w.replies.configs = std::string(in.part());
  }
  const std::string region(in.rest());

  vexa::fuzz::NoPrograms runner;
  platform::ManualClock clock;
  auto client = vexa::fuzz::loopback_client();
  service::APIService svc(runner, client.get(), clock);
  const platform::Context& ctx = platform::Context::Background();

  if (auto group = svc.Controller(w.base, "secret").ResolveProxyGroup(ctx)) {
    VEXA_FUZZ_CHECK(group->name == "Proxies" || group->name == "Proxy", group->name);
  }
  auto controller = svc.Controller(w.base, "");
  (void)controller.GetRuntimeMode(ctx);
  if (flags & 1) {
    auto applied = controller.ApplyRegionWithConvergence(ctx, region, 2, (flags & 2) ? "global" : "rule");
    if (applied) VEXA_FUZZ_CHECK(applied->now == applied->applied, applied->now + " vs " + applied->applied);
  }
  return 0;
}
