// Uploads by SCP and by the "cat >" fallback against the lab's fake router.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "src/command_trace.h"
#include "src/remote_command.h"
#include "src/scp_upload.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::deploy {
namespace {

namespace fs = std::filesystem;
using lab::Router;
using lab::RouterOptions;

class ScpUploadLabTest : public lab::LabTest {
 protected:
  void SetUp() override {
    lab::LabTest::SetUp();
    if (IsSkipped()) return;
    dir_ = fs::temp_directory_path() / ("vexa-scp-lab-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Every byte value, more than one copy buffer, not a multiple of it.
    std::mt19937 random(7);
    content_.resize(300'001);
    for (auto& c : content_) c = static_cast<char>(random());
    local_ = dir_ / "luci-app-mihomo.ipk";
    std::ofstream(local_, std::ios::binary) << content_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uploads the file and checks what arrived; returns the router for more checks.
  Router expect_upload_arrives(const RouterOptions& options) {
    Router router = Router::start(options);
    SshSession session = testing::login(router);
    clear_command_traces();
    const std::string remote = "/tmp/vexa deployer's/luci-app-mihomo.ipk";  // quoting matters on both roads
    EXPECT_EQ(router.exec("mkdir -p \"/tmp/vexa deployer's\"").status, 0);

    auto uploaded = upload_file_scp(session, local_, remote);
    EXPECT_TRUE(uploaded.ok()) << uploaded.error();
    EXPECT_TRUE(router.read_file(remote) == content_) << "the uploaded file differs";
    EXPECT_TRUE(take_command_traces().empty());  // transfers are not traced
    return router;
  }

  fs::path dir_, local_;
  std::string content_;
};

TEST_F(ScpUploadLabTest, ScpUploadArrivesByteIdenticalWithMode0644) {
  Router router = expect_upload_arrives({});
  EXPECT_EQ(router.exec("stat -c %a \"/tmp/vexa deployer's/luci-app-mihomo.ipk\"").out, "644\n");
}

TEST_F(ScpUploadLabTest, FallbackUploadArrivesByteIdenticalWithoutScp) {
  expect_upload_arrives({.scp = false});
}

TEST_F(ScpUploadLabTest, MissingLocalFileFailsBothRoads) {
  Router router = Router::start();
  SshSession session = testing::login(router);
  fs::path missing = dir_ / "missing.ipk";
  auto uploaded = upload_file_scp(session, missing, "/tmp/x.ipk");
  ASSERT_FALSE(uploaded.ok());
  std::string open_failed = "open_failed: " + missing.string() + ": No such file or directory";
  EXPECT_EQ(uploaded.error(), "scp_failed:" + open_failed + "; fallback_failed:" + open_failed);
}

TEST_F(ScpUploadLabTest, FallbackReportsTheRouterRefusal) {
  Router router = Router::start({.scp = false});
  SshSession session = testing::login(router);
  auto uploaded = upload_file_scp(session, local_, "/no/such/dir/x.ipk");
  ASSERT_FALSE(uploaded.ok());
  const std::string& error = uploaded.error();
  EXPECT_EQ(error.rfind("scp_failed:scp_send_failed: [Session(", 0), 0u) << error;
  EXPECT_NE(error.find("; fallback_failed:channel_upload_failed: status=1 stderr="), std::string::npos)
      << error;
  EXPECT_NE(error.find("/no/such/dir/x.ipk"), std::string::npos) << error;
}

}  // namespace
}  // namespace vexa::deploy
