// What a device on the local network answers to the gateway probes: its web
// page (LuCI or not, a redirect to it), its HTTPS page (a GL.iNet marker), and
// LuCI on port 8080 of a GL.iNet router. A loopback listener answers every
// probe with the input; the findings must agree with the decision table.
#include <cstdint>
#include <string>

#include "src/local/gateway_detection.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/loopback.h"

using namespace vexa::desktop;

namespace {

// The HTTPS and SSH probes send no HTTP request: the peer answers at once.
struct ProbedDevice : vexa::fuzz::ReplyPeer {
  ProbedDevice() : ReplyPeer({}, false) {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa::fuzz::process_wide<ProbedDevice>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ProbedDevice& device = vexa::fuzz::process_wide<ProbedDevice>();
  device.set_reply(std::string(vexa::fuzz::as_text(data, size)));
  GatewayProbe probe;
  probe.find_gateway = [](Env&) { return std::optional<std::string>("127.0.0.1"); };
  probe.http_port = probe.https_port = probe.ssh_port = device.port();
  const DetectGatewayResponse found = detect_gateway_impl(Env::system(), probe);
  const DetectGatewayResponse table =
      gateway_decision("127.0.0.1", found.http_luci, found.https_webui, found.glinet_webui, found.ssh_open);
  VEXA_FUZZ_CHECK(found == table, found.message);
  VEXA_FUZZ_CHECK(!found.glinet_webui || found.https_webui, found.message);
  (void)check_http_luci_port("127.0.0.1", device.port());
  return 0;
}
