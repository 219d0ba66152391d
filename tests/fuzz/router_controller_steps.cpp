// The kernel controller's replies to the steps after a region is chosen: the
// GLOBAL group pointed at the selector group, the mode set (with the profile
// rewritten and reloaded when the kernel keeps its old one), and the open
// connections cut. A loopback controller answers each request with its own
// part of the input and a status the input picks; every wait is on a manual
// clock. Whatever it answers, each step ends with one of its own outcomes.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/files.h"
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
  std::string global;   // GET /proxies/GLOBAL
  std::string configs;  // GET /configs
  std::uint8_t statuses = 0;
};

// 2xx, 404, 405 or 500 by two bits of the input.
int status_of(std::uint8_t bits) {
  static const int kStatuses[] = {204, 404, 405, 500};
  return kStatuses[bits & 3];
}

struct World {
  vexa::fuzz::ReplyPeer peer;
  std::mutex mu;
  Replies replies;
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());

  World() {
    peer.set_handler([this](const std::string& request) {
      std::lock_guard lock(mu);
      const std::string line = request.substr(0, request.find('\r'));
      const int s = replies.statuses;
      if (line.starts_with("GET /proxies/GLOBAL ")) return vexa::fuzz::controller_reply(200, replies.global);
      if (line.starts_with("GET /configs ")) return vexa::fuzz::controller_reply(200, replies.configs);
      if (line.starts_with("PUT /proxies/GLOBAL ")) return vexa::fuzz::controller_reply(status_of(s), "");
      if (line.starts_with("PUT /configs ")) return vexa::fuzz::controller_reply(status_of(s >> 2), "");
      if (line.starts_with("DELETE /connections "))
        return vexa::fuzz::controller_reply(status_of(s >> 4), "");
      if (line.starts_with("DELETE /connections/ "))
        return vexa::fuzz::controller_reply(status_of(s >> 6), "");
      return vexa::fuzz::controller_reply(500, "");
    });
  }
};

bool is_decimal(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::process_wide<World>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = vexa::fuzz::process_wide<World>();
  vexa::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::uint8_t statuses = in.byte();
  {
    std::lock_guard lock(w.mu);
    w.replies.statuses = statuses;
    w.replies.global = std::string(in.part());
    w.replies.configs = std::string(in.part());
  }
  const std::string target(in.rest());

  vexa::fuzz::NoPrograms runner;
  platform::ManualClock clock;
  auto client = vexa::fuzz::loopback_client();
  service::APIService svc(runner, client.get(), clock);
  auto controller = svc.Controller(w.base, "");
  const platform::Context& ctx = platform::Context::Background();

  if (flags & 1) {
    auto global = controller.EnsureGlobalGroupTarget(ctx, target, 2);
    // A GLOBAL group that does not read needs nothing; a failed PUT names its status.
    if (!controller.ResolveGroupByName(ctx, "GLOBAL")) VEXA_FUZZ_CHECK(global.ok(), global.err().detail);
  }
  if (flags & 2) {
    const std::string profile = vexa::fuzz::scratch_dir() + "/config.yaml";
    (void)platform::WriteFileAtomic(profile,
                                    "proxies: [a]\nproxy-groups:\n  - x\nrules:\n  - y\nmode: rule\n", 0600);
    auto mode = controller.EnsureModeApplied(ctx, profile, (flags & 4) ? "Smart" : target);
    const std::string message = mode.ok() ? "" : mode.error();
    static const std::set<std::string> kMessages = {"",
                                                    "mode_apply_failed",
                                                    "mode_reload_failed",
                                                    "mode_verify_failed",
                                                    "config_missing",
                                                    "config_profile_invalid",
                                                    "config_write_failed"};
    VEXA_FUZZ_CHECK(kMessages.contains(message), message);
    VEXA_FUZZ_CHECK(mode.ok() || !message.empty(), message);
    if (message == "mode_apply_failed" || message == "mode_reload_failed")
      VEXA_FUZZ_CHECK(is_decimal(mode.err().detail), mode.err().detail);
  }
  if (flags & 8) {
    auto cut = controller.InterruptConnections(ctx);
    // The first path, and the second only after 404 or 405 on the first.
    const int first = status_of(statuses >> 4), second = status_of(statuses >> 6);
    const bool want = first / 100 == 2 || ((first == 404 || first == 405) && second / 100 == 2);
    VEXA_FUZZ_CHECK(cut.ok() == want, cut.ok() ? "" : cut.err().detail);
  }
  return 0;
}
