// The main of the test programs whose files end with VEXA_ROUTER_NS_TEST_MAIN()
// (cmake/VexaTargets.cmake): ctest starts them inside a router namespace
// already; run by hand as root, the program re-runs itself inside a
// router namespace of its own before gtest sees its arguments.
#include <gtest/gtest.h>

#include "tests/lab/router-ns/router_ns.h"

int main(int argc, char** argv) {
  vexa::lab::EnterRouterNamespace(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
