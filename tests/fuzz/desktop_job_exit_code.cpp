// The exit code a detached router job left behind, as the poll prints it.
#include <cstdint>
#include <string>

#include "src/packages/router_job.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using vexa::desktop::packages::parse_polled_exit_code;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = vexa::desktop::utf8_lossy(vexa::fuzz::as_text(data, size));
  auto code = parse_polled_exit_code(text);
  if (!code) return 0;
  VEXA_FUZZ_CHECK(text.find("rc=") != std::string::npos, text);
  // The code alone on its line reads back the same.
  VEXA_FUZZ_CHECK(parse_polled_exit_code("rc=" + std::to_string(*code) + "\n") == code, std::to_string(*code));
  return 0;
}
