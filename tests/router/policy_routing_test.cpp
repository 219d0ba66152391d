// The routing table number policy routing takes from the settings: tables
// of cases, no router needed.
#include <gtest/gtest.h>

#include "router/internal/service/policy_routing.h"

namespace vexa::router::service {
namespace {

TEST(NetworkValues, RoutingTablesOfTheSystemTakeTheDefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"80", "80"},  {"1", "1"},    {"252", "252"}, {"256", "256"},      {"4294967295", "4294967295"},
      {"+81", "81"}, {"007", "7"},  {"0", "D"},     {"253", "D"},        {"254", "D"},
      {"255", "D"},  {"0254", "D"}, {"-5", "D"},    {"4294967296", "D"}, {"", "D"},
      {"1e3", "D"},
  };
  for (auto [stored, want] : cases) EXPECT_EQ(RoutingTable(stored, "D"), want) << "table '" << stored << "'";
}

}  // namespace
}  // namespace vexa::router::service
