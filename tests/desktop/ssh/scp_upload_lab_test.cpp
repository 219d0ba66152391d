// Uploads by SCP and by the "cat >" fallback against the lab's fake router.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "src/ssh/command_trace.h"
#include "src/ssh/remote_command.h"
#include "src/ssh/scp_upload.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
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
    CommandTraces traces;
    SshSession session = testing::login(router, traces);
    clear_command_traces(traces);
    const std::string remote = "/tmp/vexa deployer's/luci-app-mihomo.ipk";  // quoting matters on both roads
    EXPECT_EQ(router.exec("mkdir -p \"/tmp/vexa deployer's\"").status, 0);

    auto uploaded = upload_file_scp(session, local_, remote);
    EXPECT_TRUE(uploaded.ok()) << uploaded.error();
    EXPECT_TRUE(router.read_file(remote) == content_) << "the uploaded file differs";
    EXPECT_TRUE(take_command_traces(traces).empty());  // transfers are not traced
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
  CommandTraces traces;
  Router router = Router::start();
  SshSession session = testing::login(router, traces);
  fs::path missing = dir_ / "missing.ipk";
  auto uploaded = upload_file_scp(session, missing, "/tmp/x.ipk");
  ASSERT_FALSE(uploaded.ok());
  std::string open_failed = "open_failed: " + missing.string() + ": No such file or directory";
  EXPECT_EQ(uploaded.error(), "scp_failed:" + open_failed + "; fallback_failed:" + open_failed);
}

TEST_F(ScpUploadLabTest, FallbackReportsTheRouterRefusal) {
  CommandTraces traces;
  Router router = Router::start({.scp = false});
  SshSession session = testing::login(router, traces);
  auto uploaded = upload_file_scp(session, local_, "/no/such/dir/x.ipk");
  ASSERT_FALSE(uploaded.ok());
  const std::string& error = uploaded.error();
  EXPECT_EQ(error.rfind("scp_failed:scp_send_failed: [Session(", 0), 0u) << error;
  EXPECT_NE(error.find("; fallback_failed:channel_upload_failed: status=1 stderr="), std::string::npos)
      << error;
  EXPECT_NE(error.find("/no/such/dir/"), std::string::npos) << error;
}

// A receiving side that keeps less than it was sent while it reports success:
// the size the router holds is checked before the file takes its name, so the
// short file never replaces the earlier one. By SCP the fallback then delivers
// the file; a short fallback fails the upload.
TEST_F(ScpUploadLabTest, ShortFileOnTheRouterNeverTakesTheFinalName) {
  CommandTraces traces;
  {
    SCOPED_TRACE("by SCP");
    Router router = Router::start();
    // An scp that does its work and then cuts the file it wrote.
    router.exec("mv /usr/bin/scp /usr/bin/scp.real");
    router.write_file("/usr/bin/scp", "#!/bin/sh\n/usr/bin/scp.real \"$@\"; s=$?; eval f=\\${$#}; "
                                      "truncate -s 100 \"$f\"; exit $s\n", 0755);
    router.write_file("/tmp/pkg.ipk", "earlier\n");
    auto uploaded = upload_file_scp(testing::login(router, traces), local_, "/tmp/pkg.ipk");
    EXPECT_TRUE(uploaded.ok()) << uploaded.error();
    EXPECT_TRUE(router.read_file("/tmp/pkg.ipk") == content_);
  }
  {
    SCOPED_TRACE("by the fallback");
    Router router = Router::start({.scp = false});
    // A cat that takes all of its input and keeps only the first 100 bytes.
    testing::set_login_shell(router, "cat() { command cat | { head -c 100; command cat >/dev/null; }; }");
    router.write_file("/tmp/pkg.ipk", "earlier\n");
    auto uploaded = upload_file_scp(testing::login(router, traces), local_, "/tmp/pkg.ipk");
    ASSERT_FALSE(uploaded.ok());
    const std::string& error = uploaded.error();
    EXPECT_NE(error.find("; fallback_failed:upload_size_mismatch: sent 300001 bytes, the router holds 100"),
              std::string::npos)
        << error;
    EXPECT_EQ(router.read_file("/tmp/pkg.ipk"), "earlier\n");
    EXPECT_EQ(router.exec("ls -A /tmp | grep pkg.ipk").out, "pkg.ipk\n");
  }
}

}  // namespace
}  // namespace vexa::desktop
