// vexa_devtool against the lab's fake router, as a developer runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/desktop/run_program.h"
#include "tests/lab/lab_router.h"

namespace vexa::deploy {
namespace {

namespace fs = std::filesystem;
using lab::Router;
using testing::run_program;

const std::string kDevtool = std::string(VEXA_BINARY_DIR) + "/bin/vexa_devtool";

class DevtoolLabTest : public lab::LabTest {};

TEST_F(DevtoolLabTest, ConnectPrintsOkAndExits0AndAWrongPasswordExits1) {
  Router router = Router::start();
  auto ok = run_program({kDevtool, "connect", router.address(), "root", router.password()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok=true message=connected\n");
  EXPECT_EQ(ok.err, "");

  auto wrong = run_program({kDevtool, "connect", router.address(), "root", "wrong"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  // rfind with position 0 can match only at the start, so this pins the error's prefix and leaves
  // the rest of the message free.
  EXPECT_EQ(wrong.err.rfind("error: auth_failed: ", 0), 0u) << wrong.err;

  // Without arguments the exit status is 2, which sets a usage error apart from the 1 of a failed
  // operation.
  auto none = run_program({kDevtool});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("Usage:\n  vexa_devtool connect <host> <username> <password>\n", 0), 0u);
}

// An error text carries what the router or the user gave (here a file name):
// it is printed as one line without control bytes.
TEST_F(DevtoolLabTest, ErrorTextIsPrintedAsOneLineWithoutControlBytes) {
  Router router = Router::start();
  // Printed raw, the newline would start a second line reading "error: forged"; the expected text
  // spells it as the two characters \n.
  const std::string path = "/no/such\nerror: forged\x1b]0;t\x07.ipk";
  auto failed = run_program({kDevtool, "upload-ipk", router.address(), "root", router.password(), path});
  const std::string open_failed = "open_failed: /no/such\\nerror: forged\\u{1b}]0;t\\u{7}.ipk: No such file or directory";
  // The same open error appears twice, once for the scp attempt and once for the fallback.
  EXPECT_EQ(failed.err, "error: scp_failed:" + open_failed + "; fallback_failed:" + open_failed + "\n");
  EXPECT_EQ(failed.status, 1);
}

// The backup logs in with the password set just before it, so it also proves that the change took
// effect on the router.
TEST_F(DevtoolLabTest, SetRootPasswordThenBackupEtcWithIt) {
  Router router = Router::start({.empty_password = true});
  auto set = run_program({kDevtool, "set-root-password", router.address(), "root", "fresh-pw"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "ok=true message=password_set\n");

  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vexa-devtool-lab-" + std::to_string(::getpid()));
  auto backup = run_program({kDevtool, "backup-etc", router.address(), "root", "fresh-pw", dir.string()});
  EXPECT_EQ(backup.status, 0) << backup.err;
  std::smatch m;
  std::regex line(
      "ok=true message=backup_created backup_path=Some\\(\"(.*/etc-backup-[0-9]+\\.tar\\.gz)\"\\)\n");
  // regex_match must cover the whole output, so an extra line fails too. It has to be an ASSERT,
  // as m[1] holds the backup path only after a match.
  ASSERT_TRUE(std::regex_match(backup.out, m, line)) << backup.out;
  EXPECT_TRUE(fs::exists(m[1].str()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa::deploy
