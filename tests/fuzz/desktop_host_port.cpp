// The router's host text as the page and the command line give it
// ("192.168.8.1", "192.168.8.1:2222", "[fe80::1]:22").
#include <cstdint>
#include <string>

#include "src/text/host_port.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexa::fuzz::as_text(data, size);
  const HostPort hp = parse_host_port(text);
  const std::string_view trimmed = trim(text);
  if (hp.host == trimmed) {
    VEXA_FUZZ_CHECK(hp.port == kDefaultSshPort, std::string(text));
    return 0;
  }
  // A port was split off: the host is what stood before the last colon.
  VEXA_FUZZ_CHECK(trimmed.starts_with(hp.host) && trimmed.size() > hp.host.size() && trimmed[hp.host.size()] == ':',
                  std::string(text));
  VEXA_FUZZ_CHECK(hp.host.find(':') == std::string::npos || trimmed.rfind(':') == hp.host.size(), hp.host);
  const HostPort again = parse_host_port(hp.host + ":" + std::to_string(hp.port));
  VEXA_FUZZ_CHECK(again.host == hp.host && again.port == hp.port, hp.host + ":" + std::to_string(hp.port));
  return 0;
}
