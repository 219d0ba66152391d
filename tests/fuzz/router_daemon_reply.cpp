// The daemon's replies as the command line's client reads them, and the
// lifecycle command's judgement of the body. The connection is always made
// here, so no failure may read as "no daemon": that would run the action a
// second time in-process.
#include <cstdint>
#include <string>

#include "router/cmd/vexa-core/lifecycle.h"
#include "router/internal/daemon/call.h"
#include "router/internal/platform/context.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/loopback.h"

using namespace vexa::router;

namespace {

struct Daemon : vexa::fuzz::ReplyPeer {
  Daemon() : ReplyPeer(vexa::fuzz::scratch_dir() + "/vexad.sock") {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::process_wide<Daemon>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Daemon& d = vexa::fuzz::process_wide<Daemon>();
  d.set_reply(std::string(vexa::fuzz::as_text(data, size)));
  auto reply = daemon::Call(platform::Context::Background(), d.unix_path(), "POST", "/lifecycle/ensure",
                            std::nullopt, std::chrono::seconds(10));
  if (!reply) {
    VEXA_FUZZ_CHECK(!cli::IsLifecycleDaemonUnavailable(reply.err()),
                    "a reply read as no daemon: " + reply.error() + " errno " + std::to_string(reply.err().sys_errno));
    return 0;
  }
  VEXA_FUZZ_CHECK(reply->body.size() <= 8u * 1024 * 1024, "a reply over the limit");
  (void)cli::LifecycleResponseError(reply->body);
  return 0;
}
