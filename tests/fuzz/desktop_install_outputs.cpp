// What the install path reads back from a router: `opkg status` of the router
// package, the legacy snapshot script's facts, the update job's poll, and the
// plan figures written into UCI as decimal text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/deploy/package_install.h"
#include "src/deploy/verify_install.h"
#include "src/legacy_upgrade/legacy_snapshot.h"
#include "src/account/plan_settings.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view raw = in.rest();
  const std::string text = utf8_lossy(raw);

  switch (which % 4) {
    case 0: {
      auto version = opkg_status_version(text);
      if (version) VEXA_FUZZ_CHECK(text.find("luci-app-mihomo") != std::string::npos, text);
      // The first paragraph naming the package decides, whatever follows it.
      auto first = opkg_status_version("Package: luci-app-mihomo\nVersion: 2.1.0-r3\n\n" + text);
      VEXA_FUZZ_CHECK(first && first->raw == "2.1.0-r3", text);
      break;
    }
    case 1: {
      for (const auto& [name, value] : legacy_upgrade::parse_snapshot_facts(text)) {
        VEXA_FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos, name);
      }
      // A later fact replaces an earlier one, so the script's last word holds.
      auto facts = legacy_upgrade::parse_snapshot_facts(text + "\nsnapshot_dir=/tmp/vexa-snap\n");
      VEXA_FUZZ_CHECK(facts["snapshot_dir"] == "/tmp/vexa-snap", text);
      break;
    }
    case 2: {
      const UpdatePoll poll = judge_update_poll(text);
      if (text.find("rc=") == std::string::npos) VEXA_FUZZ_CHECK(poll == UpdatePoll::pending, text);
      if (poll == UpdatePoll::succeeded) VEXA_FUZZ_CHECK(text.find("rc=0") != std::string::npos, text);
      VEXA_FUZZ_CHECK(judge_update_poll("rc=0\n" + text) == UpdatePoll::succeeded, text);
      VEXA_FUZZ_CHECK(judge_update_poll("rc=1\n" + text) == UpdatePoll::failed, text);
      break;
    }
    default: {
      // Plan figures come from the account service's JSON as doubles.
      double value = 0;
      if (raw.size() < sizeof value) break;
      std::memcpy(&value, raw.data(), sizeof value);
      if (!std::isfinite(value)) break;
      const std::string written = uci_number_text(value);
      VEXA_FUZZ_CHECK(written.find_first_of("eE") == std::string::npos, written);
      VEXA_FUZZ_CHECK(std::strtod(written.c_str(), nullptr) == value, written);
      break;
    }
  }
  return 0;
}
