// vexa_devtool against the lab's fake router, as a developer runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "src/app/command_surface.h"
#include "src/deploy/world.h"
#include "src/text/text_format.h"
#include "tests/desktop/fake_env.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/recording_handle.h"
#include "tests/desktop/run_program.h"
#include "tests/desktop/secret_fragments.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/ipk_builder.h"
#include "tests/lab/lab_feeds.h"
#include "tests/lab/lab_router.h"
#include "tests/lab/router_package.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;
using lab::Router;
using testing::kDevtool;
using testing::run_program;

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
  EXPECT_EQ(wrong.err.rfind("error: auth_failed: ", 0), 0u) << wrong.err;

  auto none = run_program({kDevtool});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("Usage:\n  vexa_devtool connect <host> <username> <password>\n", 0), 0u);
}

// An error text carries what the router or the user gave (here a file name):
// it is printed as one line without control bytes.
TEST_F(DevtoolLabTest, ErrorTextIsPrintedAsOneLineWithoutControlBytes) {
  Router router = Router::start();
  const std::string path = "/no/such\nerror: forged\x1b]0;t\x07.ipk";
  auto failed = run_program({kDevtool, "upload-ipk", router.address(), "root", router.password(), path});
  const std::string open_failed = "open_failed: /no/such\\nerror: forged\\u{1b}]0;t\\u{7}.ipk: No such file or directory";
  EXPECT_EQ(failed.err, "error: scp_failed:" + open_failed + "; fallback_failed:" + open_failed + "\n");
  EXPECT_EQ(failed.status, 1);
}

// A router whose error repeats the password it was given and a token line:
// the page's error reply and vexa_devtool's error line show neither, though
// the session that read it is gone by then; nor do they in a successful
// record that carries the router's words (rollback's message naming the
// removal that failed).
TEST_F(DevtoolLabTest, ErrorTextsAndRecordsAreRedactedAtTheCommandEdge) {
  const std::string password(testing::kLongSecret);
  Router router = Router::start({.password = password});
  testing::set_login_shell(router, "true() { echo \"login $(cat /usr/share/lab/pw) refused\" >&2; "
                                   "echo \"mihomo.main.token='secret\" >&2; echo \"value'\" >&2; return 1; }");
  router.write_file("/usr/share/lab/pw", password);

  auto printed = run_program({kDevtool, "connect", router.address(), "root", password});
  EXPECT_EQ(printed.status, 1);
  EXPECT_EQ(printed.err,
            "error: connect_failed: status=1 stderr=login <redacted_sensitive> refused\\n<redacted_sensitive>\\n"
            "<redacted_sensitive>\\n\n");

  testing::FakeEnv env;
  World world{env, ProgramFolders::from_process(), AccountService::built_in()};
  test::TempDir dir;
  testing::RecordingHandle handle{dir.path()};
  app::CommandTable table = app::command_surface(world);
  auto replied = table.find("connect")->handler(
      nlohmann::json{{"host", router.address()}, {"username", "root"}, {"password", password}}, handle);
  ASSERT_FALSE(replied.ok());
  EXPECT_EQ(replied.error(),
            "connect_failed: status=1 stderr=login <redacted_sensitive> refused\n<redacted_sensitive>\n"
            "<redacted_sensitive>\n");

  router.exec("sed -i 's#/bin/testsh$#/bin/ash#' /etc/passwd");
  router.write_file("/usr/share/lab/hooks/opkg-remove",
                    "#!/bin/sh\necho \"remove: login $(cat /usr/share/lab/pw) refused\" >&2\n"
                    "echo 'token: Uk3Lm9Qp7Wx2Zr5Tb8Nv4Hc6' >&2\nexit 1\n",
                    0755);
  std::filesystem::create_directories(dir.path() / "tree/etc");
  test::write_file(dir.path() / "tree/etc/rollback-marker", "restored\n");
  const std::string archive = (dir.path() / "etc.tar.gz").string();
  ASSERT_EQ(run_program({"tar", "-czf", archive, "-C", (dir.path() / "tree").string(), "etc"}).status, 0);
  const std::string message =
      "rollback_restored,pkg_remove_failed:manager=opkg status=1 stderr=remove: login <redacted_sensitive> "
      "refused\n<redacted_sensitive>";
  auto rolled = run_program({kDevtool, "rollback", router.address(), "root", password, archive});
  EXPECT_EQ(rolled.out, "ok=true message=" + printable_line(message) + "\n");
  auto answered = table.find("rollback")
                      ->handler(nlohmann::json{{"host", router.address()},
                                               {"username", "root"},
                                               {"password", password},
                                               {"backupPath", archive}},
                                handle);
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(answered->text, "{\"ok\":true,\"message\":" + nlohmann::json(message).dump() + "}");
}

TEST_F(DevtoolLabTest, SetRootPasswordThenBackupEtcWithIt) {
  Router router = Router::start({.empty_password = true});
  auto set = run_program({kDevtool, "set-root-password", router.address(), "root", "fresh-pw"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "ok=true message=password_set\n");

  fs::path dir = fs::temp_directory_path() / ("vexa-devtool-lab-" + std::to_string(::getpid()));
  auto backup = run_program({kDevtool, "backup-etc", router.address(), "root", "fresh-pw", dir.string()});
  EXPECT_EQ(backup.status, 0) << backup.err;
  std::smatch m;
  std::regex line(
      "ok=true message=backup_created backup_path=Some\\(\"(.*/etc-backup-[0-9]+\\.tar\\.gz)\"\\)\n");
  ASSERT_TRUE(std::regex_match(backup.out, m, line)) << backup.out;
  EXPECT_TRUE(fs::exists(m[1].str()));
  fs::remove_all(dir);
}

// The install path as a developer walks it from a folder holding bundled/key-build.pub:
// install the uploaded package, check the login and the install, roll back.
TEST_F(DevtoolLabTest, InstallCheckAndRollBackALabRouter) {
  Router router = Router::start();
  for (const std::string& url : lab::feed_urls(router)) lab::open_feed(router, url);
  const std::string ipk = "/tmp/vexa-deployer/luci-app-mihomo.ipk";
  router.write_file(ipk, lab::build_ipk(lab::router_package_spec({.version = "2026.7.22.6-r1"})));
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bundled");
  test::write_file(dir.path() / "bundled/key-build.pub", lab::usign_public_key("devtool"));
  auto devtool = [&](const std::string& command, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path().string(), kDevtool, command,
                                     router.address(), "root", router.password()};
    argv.insert(argv.end(), more.begin(), more.end());
    return run_program(argv);
  };
  auto expect = [](const testing::ProgramResult& r, const std::string& out, int status) {
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
  };

  expect(devtool("detect-existing-login"),
         "ok=true message=not_installed installed=false logged_in=false email=None userid=None plan_id=None "
         "plan_port=None\n",
         0);
  expect(devtool("install-ipk", {ipk}), "ok=true message=installed:mode=install\n", 0);
  EXPECT_EQ(router.exec("ls /etc/opkg/keys").out, lab::usign_fingerprint("devtool") + "\n");
  EXPECT_EQ(router.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.6-r1\n");

  expect(devtool("verify-install"),
         "ok=false message=service_inactive pkg_ok=true service_active=false ctl_updated=false\n", 1);
  ASSERT_EQ(router.exec("/etc/init.d/mihomo start").status, 0);
  expect(devtool("verify-install"), "ok=true message=sub_url_missing pkg_ok=true service_active=true ctl_updated=false\n",
         0);
  expect(devtool("detect-existing-login"),
         "ok=true message=missing_login_fields installed=true logged_in=false email=None userid=None plan_id=None "
         "plan_port=None\n",
         0);

  router.exec("uci set mihomo.main.email='a@b' && uci set mihomo.main.token='secret-token' && "
              "uci set mihomo.main.userid=42 && uci set mihomo.main.plan_id=9 && "
              "uci set mihomo.main.sub_url='https://sub/secret-url' && uci commit mihomo");
  auto confirmed = devtool("detect-existing-login");
  expect(confirmed,
         "ok=true message=existing_login_confirmed installed=true logged_in=true email=Some(\"a@b\") "
         "userid=Some(\"42\") plan_id=Some(\"9\") plan_port=None\n",
         0);
  EXPECT_EQ(confirmed.out.find("secret"), std::string::npos);
  expect(devtool("verify-install"), "ok=true message=ok pkg_ok=true service_active=true ctl_updated=true\n", 0);

  // Reinstalling the same package: no list update.
  expect(devtool("install-ipk", {ipk}), "ok=true message=installed:mode=reinstall:pkg_update_skipped:reinstall\n", 0);

  // Rolling back to an /etc archive removes the package and unpacks the archive.
  std::filesystem::create_directories(dir.path() / "tree/etc");
  test::write_file(dir.path() / "tree/etc/rollback-marker", "restored\n");
  ASSERT_EQ(run_program({"tar", "-czf", (dir.path() / "etc.tar.gz").string(), "-C", (dir.path() / "tree").string(),
                         "etc"})
                .status,
            0);
  expect(devtool("rollback", {(dir.path() / "etc.tar.gz").string()}), "ok=true message=rollback_restored\n", 0);
  EXPECT_EQ(router.read_file("/etc/rollback-marker"), "restored\n");
  EXPECT_EQ(router.exec("opkg list-installed luci-app-mihomo").out, "");
  auto blank = devtool("rollback", {" "});
  EXPECT_EQ(blank.err, "error: backup_path_empty\n");
  EXPECT_EQ(blank.status, 1);
}


// The whole deployment from a terminal: one line for the result, one per step.
TEST_F(DevtoolLabTest, DeployPrintsTheResultAndEveryStep) {
  Router router = Router::start();
  for (const std::string& url : lab::feed_urls(router)) lab::open_feed(router, url);
  for (const char* name : {"luci", "luci-base", "kmod-tun"}) {
    lab::IpkSpec spec;
    spec.control = {{"Package", name}, {"Version", "1.0"}, {"Architecture", "all"}};
    lab::put_feed_package(router, lab::feed_urls(router).front(), std::string(name) + "_1.0_all.ipk",
                          lab::build_ipk(spec));
  }
  test::TempDir dir;
  test::write_file(dir.path() / "luci-app-mihomo.ipk", lab::build_ipk(lab::router_package_spec({})));
  test::write_file(dir.path() / "key-build.pub", lab::usign_public_key("devtool"));
  auto run = run_program({"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path().string(), kDevtool, "deploy",
                          router.address(), "root", router.password(), "luci-app-mihomo.ipk"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("ok=true message=deploy_ok\nstep device_info ok=true message=model=", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\nstep upload_ipk ok=true message=uploaded:/tmp/vexa-deployer/luci-app-mihomo.ipk\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("\nstep ensure_packages ok=true message=packages_installed: luci,luci-base,kmod-tun\n"),
            std::string::npos);
  const std::string last = "\nstep verify_install ok=true message=sub_url_missing\n";
  EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), last.size())), last);
  EXPECT_EQ(router.exec("opkg list-installed luci-app-mihomo").out, "luci-app-mihomo - 2026.7.22.6-r1\n");
}

}  // namespace
}  // namespace vexa::desktop
