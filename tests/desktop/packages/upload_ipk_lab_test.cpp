// Uploading a package file by itself, and vexa_devtool's detect-device and
// upload-ipk against lab routers. Needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/packages/upload_ipk.h"
#include "tests/desktop/run_program.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop::packages {
namespace {

using lab::Router;
using testing::kDevtool;
using testing::run_program;

class UploadIpkLab : public lab::LabTest {
 protected:
  test::TempDir dir;
};

// A package file larger than an SSH channel's window.
std::string package_bytes() {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST_F(UploadIpkLab, UploadsIntoTheScratchFolder) {
  CommandTraces traces;
  test::write_file(dir.path() / "luci-app-mihomo.ipk", package_bytes());
  Router r = Router::start({.flavour = "openwrt-23.05"});
  UploadIpkRequest request{r.address(), "root", r.password(),
                           "  " + (dir.path() / "luci-app-mihomo.ipk").string() + "\n"};
  auto uploaded = upload_ipk_impl(request, traces);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error();
  EXPECT_EQ(*uploaded, StepResult::success("uploaded:/tmp/vexa-deployer/luci-app-mihomo.ipk"));
  EXPECT_EQ(r.read_file("/tmp/vexa-deployer/luci-app-mihomo.ipk"), package_bytes());

  for (const char* path : {"", " \t "}) {
    request.local_ipk_path = path;
    EXPECT_EQ(upload_ipk_impl(request, traces).error(), "local_ipk_path_empty");
  }
  for (const char* path : {"/", "pkg/..", "/tmp/.."}) {
    request.local_ipk_path = path;
    EXPECT_EQ(upload_ipk_impl(request, traces).error(), "invalid_ipk_filename") << path;
  }
  request.local_ipk_path = (dir.path() / "missing.ipk").string();
  EXPECT_EQ(upload_ipk_impl(request, traces).error().rfind("scp_failed:open_failed: ", 0), 0u);
  UploadIpkRequest unreachable{"127.0.0.1:1", "root", "pw", ""};
  EXPECT_EQ(upload_ipk_impl(unreachable, traces).error(),
            "connect_failed: Connection refused");  // the session comes first

  // The developer command line prints the step result.
  auto line = run_program({kDevtool, "upload-ipk", r.address(), "root", r.password(),
                           (dir.path() / "luci-app-mihomo.ipk").string()});
  EXPECT_EQ(line.out, "ok=true message=uploaded:/tmp/vexa-deployer/luci-app-mihomo.ipk\n");
  EXPECT_EQ(line.status, 0);
  auto empty = run_program({kDevtool, "upload-ipk", r.address(), "root", r.password(), " "});
  EXPECT_EQ(empty.err, "error: local_ipk_path_empty\n");
  EXPECT_EQ(empty.status, 1);
}

TEST_F(UploadIpkLab, UploadsWithoutScpThroughTheFallback) {
  CommandTraces traces;
  test::write_file(dir.path() / "pkg.ipk", package_bytes());
  Router r = Router::start({.flavour = "openwrt-23.05", .scp = false});
  auto uploaded =
      upload_ipk_impl({r.address(), "root", r.password(), (dir.path() / "pkg.ipk").string()}, traces);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error();
  EXPECT_EQ(uploaded->message, "uploaded:/tmp/vexa-deployer/pkg.ipk");
  EXPECT_EQ(r.read_file("/tmp/vexa-deployer/pkg.ipk"), package_bytes());
}

// Uploads that cannot succeed, by SCP and by the fallback, run as a developer
// runs them (each bounded by `timeout`: a FIFO or a device must not hold the
// upload): each fails with a clear error, no partial or temporary file is left,
// and the earlier good file of the same name is unchanged. Then a good upload.
TEST_F(UploadIpkLab, FailedUploadsLeaveTheEarlierFileWhole) {
  const auto folder = dir.path() / "folder", fifo = dir.path() / "fifo", full = dir.path() / "full";
  std::filesystem::create_directories(folder / "pkg.ipk");
  std::filesystem::create_directories(fifo);
  std::filesystem::create_directories(full);
  ASSERT_EQ(::mkfifo((fifo / "pkg.ipk").c_str(), 0644), 0);
  test::write_file(full / "pkg.ipk", std::string(1024 * 1024, 'x'));
  const std::string good_bytes = package_bytes().substr(0, 40000);  // fits beside the earlier files
  test::write_file(dir.path() / "pkg.ipk", good_bytes);

  for (bool scp : {true, false}) {
    SCOPED_TRACE(scp ? "by SCP" : "by the fallback");
    Router r = Router::start({.flavour = "openwrt-23.05", .scp = scp});
    r.limit_space("/tmp/vexa-deployer", 64 * 1024);
    r.write_file("/tmp/vexa-deployer/pkg.ipk", "earlier good file\n");
    r.write_file("/tmp/vexa-deployer/zero", "earlier zero\n");
    auto upload = [&](const std::filesystem::path& local) {
      return run_program({"timeout", "120", kDevtool, "upload-ipk", r.address(), "root", r.password(), local.string()});
    };
    auto expect_left_alone = [&] {
      EXPECT_EQ(r.read_file("/tmp/vexa-deployer/pkg.ipk"), "earlier good file\n");
      EXPECT_EQ(r.read_file("/tmp/vexa-deployer/zero"), "earlier zero\n");
      EXPECT_EQ(r.exec("ls -A /tmp/vexa-deployer").out, "pkg.ipk\nzero\n");
    };

    for (const auto& local : {folder / "pkg.ipk", fifo / "pkg.ipk", std::filesystem::path("/dev/zero")}) {
      auto failed = upload(local);
      const std::string refused = "open_failed: " + local.string() + ": not a regular file";
      EXPECT_EQ(failed.err, "error: scp_failed:" + refused + "; fallback_failed:" + refused + "\n");
      EXPECT_EQ(failed.status, 1);
      expect_left_alone();
    }

    auto no_space = upload(full / "pkg.ipk");
    EXPECT_EQ(no_space.status, 1);
    EXPECT_EQ(no_space.out, "");
    const std::string& err = no_space.err;
    std::size_t fallback = err.find("; fallback_failed:channel_upload_failed: status=1 stderr=");
    EXPECT_NE(fallback, std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device", fallback), std::string::npos) << err;
    if (scp) {
      EXPECT_EQ(err.rfind("error: scp_failed:scp_upload_failed: status=1 message=scp: ", 0), 0u) << err;
      EXPECT_LT(err.find("No space left on device"), fallback) << err;
    } else {
      EXPECT_EQ(err.rfind("error: scp_failed:scp_send_failed: ", 0), 0u) << err;
    }
    expect_left_alone();

    auto good = upload(dir.path() / "pkg.ipk");
    EXPECT_EQ(good.out, "ok=true message=uploaded:/tmp/vexa-deployer/pkg.ipk\n");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(r.read_file("/tmp/vexa-deployer/pkg.ipk") == good_bytes);
    EXPECT_EQ(r.exec("ls -A /tmp/vexa-deployer").out, "pkg.ipk\nzero\n");
  }
}

TEST_F(UploadIpkLab, DevtoolPrintsTheDeviceLine) {
  Router r = Router::start({.flavour = "nanopi-r6s-vexa"});
  // Run from the source folder, whose config/ holds the shipped whitelist.
  auto line = run_program({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" detect-device \"$2\" root \"$3\"",
                           std::string(VEXA_SOURCE_DIR), kDevtool, r.address(), r.password()});
  EXPECT_EQ(line.out,
            "ok=true message=ok model=Some(\"FriendlyElec NanoPi R6S\") system=Some(\"ARMv8 Processor rev 0\") "
            "arch=Some(\"aarch64\") free_mb=Some(84) path=Some(\"/overlay\")\n");
  EXPECT_EQ(line.err, "");
  EXPECT_EQ(line.status, 0);

  r.write_file("/bin/uname", "#!/bin/sh\n", 0755);
  r.write_file("/usr/share/lab/ubus/system.board.json", "{}");
  auto failed = run_program({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" detect-device \"$2\" root \"$3\"",
                             std::string(VEXA_SOURCE_DIR), kDevtool, r.address(), r.password()});
  EXPECT_EQ(failed.out,
            "ok=false message=model_parse_failed,arch_parse_failed model=None system=None arch=None free_mb=Some(84) "
            "path=Some(\"/overlay\")\n");
  EXPECT_EQ(failed.status, 1);

  auto refused = run_program({kDevtool, "detect-device", r.address(), "root", "wrong"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("error: auth_failed", 0), 0u) << refused.err;
}

}  // namespace
}  // namespace vexa::desktop::packages
