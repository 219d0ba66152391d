// Service state, its wait, and the eMMC tool check against the lab's fake router.
#include <gtest/gtest.h>

#include "src/router_ops/router_queries.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

using lab::Router;
using testing::login;

class RouterQueriesLabTest : public lab::LabTest {
 protected:
  // The base router has no /etc/init.d: the package brings it.
  static void install_init_script(const Router& router, const std::string& script) {
    router.exec("mkdir -p /etc/init.d");
    router.write_file("/etc/init.d/mihomo", script, 0755);
  }
  // An init script whose `status` prints `out` and `err` and exits with `status`.
  static std::string status_script(const std::string& out, const std::string& err, int status) {
    return "#!/bin/sh\n[ \"$1\" = status ] || exit 0\nprintf '" + out + "'\nprintf '" + err + "' >&2\nexit " +
           std::to_string(status) + "\n";
  }
};

TEST_F(RouterQueriesLabTest, ServiceActiveForEachInitScriptState) {
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = login(router, traces);
  struct Case {
    std::string out, err;
    int status;
    bool active;
  } cases[] = {
      {"running\\n", "", 0, true},
      {"active with no instances\\n", "", 0, true},
      {"", "RUNNING\\n", 0, true},  // stderr counts too, in any letter case
      {"inactive\\n", "", 3, false},
      {"running\\n", "", 1, false},  // any non-zero exit is false, whatever it prints
      {"stopped\\n", "", 0, false},
      {"", "", 0, false},
  };
  for (const auto& c : cases) {
    install_init_script(router, status_script(c.out, c.err, c.status));
    auto active = service_active(session);
    ASSERT_TRUE(active.ok()) << active.error();
    EXPECT_EQ(*active, c.active) << c.out << c.err << " exit " << c.status;
  }
}

TEST_F(RouterQueriesLabTest, ServiceActiveFollowsThePackageInitScript) {
  CommandTraces traces;
  Router router = Router::start({.packages = {"mihomo"}});
  SshSession session = login(router, traces);
  ASSERT_TRUE(*service_exists(session));
  EXPECT_FALSE(*service_active(session));
  ASSERT_EQ(router.exec("/etc/init.d/mihomo start").status, 0);
  EXPECT_TRUE(*service_active(session));
  ASSERT_EQ(router.exec("/etc/init.d/mihomo stop").status, 0);
  EXPECT_FALSE(*service_active(session));
}

TEST_F(RouterQueriesLabTest, ServiceExistsAndEmmcToolNeedAnExecutable) {
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = login(router, traces);
  router.exec("rm -f /etc/init.d/mihomo /usr/bin/emmctools-cli");
  EXPECT_FALSE(*service_exists(session));
  EXPECT_FALSE(*remote_path_is_executable(session));
  router.write_file("/usr/bin/emmctools-cli", "#!/bin/sh\n", 0644);
  EXPECT_FALSE(*remote_path_is_executable(session));
  router.write_file("/usr/bin/emmctools-cli", "#!/bin/sh\n", 0755);
  install_init_script(router, "#!/bin/sh\n");
  EXPECT_TRUE(*remote_path_is_executable(session));
  EXPECT_TRUE(*service_exists(session));
}

TEST_F(RouterQueriesLabTest, WaitGivesUpAfter46ChecksAnd46Pauses) {
  CommandTraces traces;
  Router router = Router::start();
  install_init_script(router, "#!/bin/sh\necho x >> /tmp/checks\necho inactive\nexit 3\n");
  testing::FakeEnv env;
  auto active = wait_service_active(login(router, traces), env);
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_FALSE(*active);
  EXPECT_EQ(env.sleeps, std::vector<std::chrono::milliseconds>(46, std::chrono::seconds(2)));
  EXPECT_EQ(router.exec("wc -l < /tmp/checks").out, "46\n");
}

TEST_F(RouterQueriesLabTest, WaitReturnsAtTheFirstActiveAnswer) {
  CommandTraces traces;
  Router router = Router::start();
  // Active from the third check on.
  install_init_script(
      router,
      "#!/bin/sh\necho x >> /tmp/checks\n"
      "[ $(wc -l < /tmp/checks) -ge 3 ] && { echo running; exit 0; }\necho inactive\nexit 3\n");
  testing::FakeEnv env;
  auto active = wait_service_active(login(router, traces), env);
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_TRUE(*active);
  EXPECT_EQ(env.sleeps.size(), 2u);
}

}  // namespace
}  // namespace vexa::desktop
