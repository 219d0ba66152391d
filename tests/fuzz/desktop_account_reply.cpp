// The account service's reply bodies as the desktop client reads them: the
// envelope of each of the three requests, read strictly.
#include <cstdint>
#include <string>

#include "src/account/account_api.h"
#include "src/account/plan_listing.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vexa::fuzz::as_text(data, size);
  (void)read_sessions_reply(body);
  (void)read_subscription_reply(body);
  if (auto all = read_all_in_one_reply(body)) {
    // The service's texts reach the deploy log on one line.
    const std::string line = api_profile_line(all->profile);
    VEXA_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, line);
  }
  return 0;
}
