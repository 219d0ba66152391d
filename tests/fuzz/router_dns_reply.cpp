// The look at a DNS server's UDP reply before c-ares reads it: any bytes a
// server (or anyone on the path) sends are read within their length, and the
// verdict follows its rules: a reply shorter than a header is malformed, a
// truncated one is left to the retry over TCP, one without questions or
// answers is well formed, and bytes after a well-formed reply change nothing.
#include <cstdint>
#include <string>

#include "router/internal/transport/resolver.h"
#include "tests/fuzz/fuzz_support.h"

using vexa::router::transport::IsMalformedDNSReply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = vexa::fuzz::as_text(data, size);
  const bool malformed = IsMalformedDNSReply(reply);
  auto u16 = [&](size_t at) { return data[at] << 8 | data[at + 1]; };
  if (size < 12) {
    VEXA_FUZZ_CHECK(malformed, std::string(reply));
    return 0;
  }
  if (data[2] & 0x02) VEXA_FUZZ_CHECK(!malformed, std::string(reply));
  if (u16(4) == 0 && u16(6) == 0) VEXA_FUZZ_CHECK(!malformed, std::string(reply));
  if (!malformed) VEXA_FUZZ_CHECK(!IsMalformedDNSReply(std::string(reply) + "\x01\x02"), std::string(reply));
  return 0;
}
