// The fake peers' start-up wait: bounded, and failing with the peer's own words.
#include "tests/desktop/peer_process.h"

#include <gtest/gtest.h>

namespace vexa::test {
namespace {

std::string start_failure(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  try {
    PeerProcess peer(argv, limit);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<started>";
}

TEST(PeerProcess, APeerThatDiesOrStaysSilentFailsWithItsErrorOutput) {
  TempDir dir;
  write_file(dir.path() / "scenario.json", R"({"cert": "/nonexistent/server.pem", "key": "/nonexistent/server.key",
                                              "bases": [{"address": "127.0.0.1"}]})");
  std::string died = start_failure({"/usr/bin/python3", (source_dir() / "tests/lab/fake_account_service.py").string(),
                                    (dir.path() / "scenario.json").string()},
                                   kPeerReadyLimit);
  EXPECT_NE(died.find("did not report ready"), std::string::npos) << died;
  EXPECT_NE(died.find("FileNotFoundError"), std::string::npos) << died;

  auto begun = std::chrono::steady_clock::now();
  std::string silent = start_failure({"sh", "-c", "exec sleep 600"}, std::chrono::milliseconds(300));
  EXPECT_NE(silent.find("did not report ready within 300 ms"), std::string::npos) << silent;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
}

}  // namespace
}  // namespace vexa::test
