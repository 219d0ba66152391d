#include "src/packages/compat_packages.h"

#include <gtest/gtest.h>

namespace vexa::desktop::packages {
namespace {

TEST(LuaDummyReleaseRule, ReleasesBefore2204NeedTheDummy) {
  const std::pair<const char*, const char*> cases[] = {
      {"DISTRIB_RELEASE='21.02.3'\n", "dummy_needed:release=21.02.3"},
      {"DISTRIB_RELEASE='21.02-SNAPSHOT'\n", "dummy_needed:release=21.02-SNAPSHOT"},
      {"DISTRIB_RELEASE=\"22.03.5\"\n", "dummy_needed:release=22.03.5"},
      {"DISTRIB_RELEASE=22.04\n", "dummy_skipped:release=22.04"},
      {"DISTRIB_RELEASE='23.05.0'\r\n", "dummy_skipped:release=23.05.0"},
      {"DISTRIB_RELEASE='24.10.1'\n", "dummy_skipped:release=24.10.1"},
      {"DISTRIB_RELEASE='v19.07.10 build 7'\n", "dummy_needed:release=v19.07.10 build 7"},
      {"DISTRIB_RELEASE='SNAPSHOT'\n", "dummy_skipped:release_unparsed:SNAPSHOT"},
      {"DISTRIB_RELEASE='7.'\n", "dummy_skipped:release_unparsed:7."},
      {"DISTRIB_RELEASE='4294967296.1'\n", "dummy_skipped:release_unparsed:4294967296.1"},
      {"DISTRIB_RELEASE=''\nDISTRIB_RELEASE='21.02.1'\n", "dummy_needed:release=21.02.1"},  // first non-empty
      {"distrib_release='21.02'\n", "dummy_skipped:release_missing"},
      {"DISTRIB_ID='OpenWrt'\n", "dummy_skipped:release_missing"},
      {"", "dummy_skipped:release_missing"},
  };
  for (const auto& [text, reason] : cases) {
    ReleaseRule rule = lua_dummy_release_rule(text);
    EXPECT_EQ(rule.reason, reason) << text;
    EXPECT_EQ(rule.needed, std::string(reason).rfind("dummy_needed", 0) == 0) << text;
  }
}

}  // namespace
}  // namespace vexa::desktop::packages
