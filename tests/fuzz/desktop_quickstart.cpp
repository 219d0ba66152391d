// The quickstart file (config/quickstart.json), read strictly, and written
// back as the quickstart command answers it: what is written reads back the same.
#include <cstdint>
#include <string>

#include "src/app/record_json.h"
#include "src/local/quickstart.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

namespace {

// Writes the config as JSON and reads it back; both input modes end here, so the parser must
// accept whatever the writer produces, with every compared field intact.
void round_trip(const QuickstartConfig& config) {
  const std::string text = app::to_json_text(config);
  auto again = parse_quickstart(text);
  VEXA_FUZZ_CHECK(again.ok(), text + " -> " + (again.ok() ? "" : again.error()));
  VEXA_FUZZ_CHECK(*again == config, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode & 1) {
    QuickstartConfig config;
    // An odd byte leaves the field absent. Otherwise invalid bytes are replaced first, since JSON
    // text is UTF-8 and raw ones could not come back equal.
    auto text = [&]() -> std::optional<std::string> {
      if (in.byte() & 1) return std::nullopt;
      return utf8_lossy(in.part());
    };
    config.host = text();
    config.ssh_password = text();
    config.vexa_email = text();
    config.vexa_password = text();
    const std::uint8_t plan = in.byte();
    if (plan % 3 == 1) {
      std::uint64_t n = 0;
      // The first byte ends up highest, so six zeros followed by 1 and 2 give 258.
      for (int i = 0; i < 8; ++i) n = (n << 8) | in.byte();
      config.plan_id = n;
    } else if (plan % 3 == 2) {
      config.plan_id = utf8_lossy(in.part());
    }
    const std::uint8_t start = in.byte();
    // Remainder 0 leaves auto_start as constructed, 1 sets true and 2 sets false.
    if (start % 3) config.auto_start = start % 3 == 1;
    round_trip(config);
    return 0;
  }
  if (auto config = parse_quickstart(in.rest())) round_trip(*config);
  return 0;
}
