// vexa_devtool as a user runs it: the built program, its streams and exit status.
#include <gtest/gtest.h>

#include "tests/desktop/run_program.h"

namespace vexa::desktop {
namespace {

using testing::kDevtool;
using testing::run_program;

const std::string kUsage =
    "Usage:\n"
    "  vexa_devtool connect <host> <username> <password>\n"
    "  vexa_devtool set-root-password <host> <username> <new_password>\n"
    "  vexa_devtool detect-gateway\n"
    "  vexa_devtool detect-device <host> <username> <password>\n"
    "  vexa_devtool detect-existing-login <host> <username> <password>\n"
    "  vexa_devtool upload-ipk <host> <username> <password> <local_ipk_path>\n"
    "  vexa_devtool install-ipk <host> <username> <password> <remote_ipk_path>\n"
    "  vexa_devtool verify-install <host> <username> <password>\n"
    "  vexa_devtool fetch-plans <email> <password>\n"
    "  vexa_devtool preseed-uci <host> <username> <password> <email> <account_password> <service_id>\n"
    "  vexa_devtool backup-etc <host> <username> <password> <backup_dir>\n"
    "  vexa_devtool rollback <host> <username> <password> <backup_path>\n"
    "  vexa_devtool deploy <host> <username> <password> <local_ipk_path> [email password service_id]\n";

TEST(Devtool, CommandLinesThatMatchNoRowPrintTheUsageAndExit2) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"Connect", "127.0.0.1", "root", "pw"},
      {"connect", "127.0.0.1", "root"},
      {"connect", "127.0.0.1", "root", "pw", "extra"},
      {"set-root-password", "127.0.0.1", "root"},
      {"backup-etc", "127.0.0.1", "root", "pw"},
      {"detect-device", "127.0.0.1", "root"},
      {"upload-ipk", "127.0.0.1", "root", "pw"},
      {"upload-ipk", "127.0.0.1", "root", "pw", "a.ipk", "b.ipk"},
      {"no-such-command"},
  };
  for (const auto& line : lines) {
    std::vector<std::string> argv = {kDevtool};
    argv.insert(argv.end(), line.begin(), line.end());
    auto result = run_program(argv);
    EXPECT_EQ(result.status, 2) << ::testing::PrintToString(line);
    EXPECT_EQ(result.err, kUsage);
    EXPECT_EQ(result.out, "");
  }
}

TEST(Devtool, OperationErrorIsPrintedOnStandardErrorWithExit1) {
  // Port 1 on loopback: nothing listens there in the test machine.
  auto result = run_program({kDevtool, "connect", "127.0.0.1:1", "root", "pw"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: connect_failed: Connection refused\n");
}

}  // namespace
}  // namespace vexa::desktop
