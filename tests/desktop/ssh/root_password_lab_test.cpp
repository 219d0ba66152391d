// Setting the root password of a router that has none, against the lab's router.
#include <gtest/gtest.h>

#include "src/ssh/command_trace.h"
#include "src/ssh/connect.h"
#include "src/ssh/root_password.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

using lab::Router;

class RootPasswordLabTest : public lab::LabTest {};

TEST_F(RootPasswordLabTest, AfterTheChangeOnlyTheNewPasswordLogsIn) {
  CommandTraces traces;
  Router router = Router::start({.empty_password = true});
  ASSERT_TRUE(connect_impl({router.address(), "root", ""}, traces).ok());
  clear_command_traces(traces);
  const std::string password = "new pass 'q' \"d\" $HOME `x`";

  auto set = set_root_password_impl({router.address(), "root", password}, traces);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_TRUE(set->ok);
  EXPECT_EQ(set->message, "password_set");
  EXPECT_TRUE(take_command_traces(traces).empty());  // the password never reaches a trace

  auto with_new = connect_impl({router.address(), "root", password}, traces);
  EXPECT_TRUE(with_new.ok()) << with_new.error();
  auto with_empty = connect_impl({router.address(), "root", ""}, traces);
  ASSERT_FALSE(with_empty.ok());
  EXPECT_EQ(with_empty.error().rfind("auth_failed: ", 0), 0u) << with_empty.error();

  // The router has a password now: a second call fails at login.
  auto again = set_root_password_impl({router.address(), "root", "other"}, traces);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind("auth_failed: ", 0), 0u) << again.error();
}

// passwd reads a line per answer, so "ab\nab" would set "ab": such passwords
// are refused before anything reaches the router, and its password stays.
TEST_F(RootPasswordLabTest, PasswordWithALineBreakOrNulIsRefusedAndNothingChanges) {
  CommandTraces traces;
  Router router = Router::start({.empty_password = true});
  const std::string shadow = router.read_file("/etc/shadow");
  for (const std::string& password : {std::string("ab\nab"), std::string("ab\r"), std::string("\nab"),
                                      std::string("a\r\nb"), std::string("a\0b", 3)}) {
    auto set = set_root_password_impl({router.address(), "root", password}, traces);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), kPasswordLineBreakError);
  }
  EXPECT_EQ(router.read_file("/etc/shadow"), shadow);
  EXPECT_TRUE(connect_impl({router.address(), "root", ""}, traces).ok());
}

TEST_F(RootPasswordLabTest, PasswdFailureCarriesItsStatusAndStderr) {
  CommandTraces traces;
  Router router = Router::start({.empty_password = true});
  testing::set_login_shell(router, "passwd() { cat >/dev/null; echo 'passwd: refused' >&2; return 4; }");
  auto set = set_root_password_impl({router.address(), "root", "pw"}, traces);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "passwd_failed: status=4 stderr=passwd: refused\n");
}

}  // namespace
}  // namespace vexa::desktop
