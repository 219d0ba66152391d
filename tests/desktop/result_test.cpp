#include "src/result.h"

#include <gtest/gtest.h>

namespace vexa::desktop {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("odd_failed: " + std::to_string(n));
  return n / 2;
}

TEST(Result, CarriesValueOrErrorText) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd_failed: 3");
}

}  // namespace
}  // namespace vexa::desktop
