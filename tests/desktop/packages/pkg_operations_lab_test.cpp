// Every package-manager operation against lab routers: opkg and apk, the
// GL.iNet mirror retry with its feed files put back byte for byte, the signing
// key and the base packages. Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "src/build_settings.h"
#include "src/ssh/command_trace.h"
#include "src/packages/base_packages.h"
#include "src/packages/companion_ipk.h"
#include "src/packages/pkg_operations.h"
#include "src/ssh/remote_command.h"
#include "src/ssh/scp_upload.h"
#include "tests/desktop/lab_session.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/ipk_builder.h"
#include "tests/lab/lab_feeds.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop::packages {
namespace {

namespace fs = std::filesystem;
using lab::IpkSpec;
using lab::Router;
using testing::session_of;
using testing::traced_commands;

// Fills in the control fields only; callers add files, conffiles and scripts. Depends is left out
// when empty instead of being written as a blank field.
IpkSpec package(const std::string& name, const std::string& version, const std::string& depends = "") {
  IpkSpec spec;
  spec.control = {{"Package", name}, {"Version", version}, {"Architecture", "all"}};
  if (!depends.empty()) spec.control.emplace_back("Depends", depends);
  return spec;
}

// Publishes the packages a deploy installs by name into the router's feeds.
void publish_base_feed(const Router& r) {
  auto urls = lab::feed_urls(r);
  // Opens all the configured feeds, not just the one that receives the packages, so that an update
  // has no unreachable feed left to fail on.
  for (const auto& url : urls) lab::open_feed(r, url);
  for (const char* name : {"luci-base", "kmod-tun", "kmod-nft-socket", "kmod-nft-tproxy", "luci-app-nikki"})
    lab::put_feed_package(r, urls.back(), std::string(name) + "_1.0_all.ipk", lab::build_ipk(package(name, "1.0")));
  // luci is the one package here with a dependency. Tests use it to see luci-base come in unnamed,
  // and to see its removal refused while luci needs it.
  lab::put_feed_package(r, urls.back(), "luci_1.0_all.ipk", lab::build_ipk(package("luci", "1.0", "luci-base")));
}

// Gives a test its own command record and temporary folder. The router is left to the test,
// because the flavour decides which package manager and feed files it gets.
class PkgOperationsLab : public lab::LabTest {
 protected:
  void SetUp() override {
    lab::LabTest::SetUp();
    clear_command_traces(traces);
  }
  // Sessions made with session_of record their commands here. Being a fixture member, it outlives
  // the session, which is a local of the test body.
  CommandTraces traces;
  test::TempDir dir;
};

TEST_F(PkgOperationsLab, OpkgOperations) {
  Router r = Router::start({.flavour = "openwrt-23.05"});
  SshSession s = session_of(r, traces);
  auto first = pkg_update(s, PackageManager::opkg);  // every feed unreachable, and none of GL.iNet
  ASSERT_FALSE(first.ok());
  // rfind with position 0 compared to 0 means "starts with"; the rest of opkg's error list is left
  // open.
  EXPECT_EQ(first.error().rfind("pkg_update_failed: status=4 stderr=Collected errors:\n * opkg_download: Failed", 0), 0u)
      << first.error();
  // A failed mirror retry adds a "fallback=" part to the error, as the GL.iNet tests below show.
  // Here no feed names that host, so there is nothing to switch.
  EXPECT_EQ(first.error().find("fallback="), std::string::npos);

  publish_base_feed(r);
  ASSERT_TRUE(pkg_update(s, PackageManager::opkg).ok());
  EXPECT_FALSE(pkg_is_installed(s, PackageManager::opkg, "luci").value());
  clear_command_traces(traces);
  ASSERT_TRUE(pkg_install(s, PackageManager::opkg, {"luci", "kmod-tun"}).ok());
  // The whole list goes into a single opkg call, in the order given.
  EXPECT_EQ(traced_commands(traces), std::vector<std::string>{"opkg install luci kmod-tun"});
  // luci-base was not named in the command; it is here because luci depends on it.
  for (const char* name : {"luci", "luci-base", "kmod-tun"})
    EXPECT_TRUE(pkg_is_installed(s, PackageManager::opkg, name).value()) << name << r.exec("opkg status").out;
  clear_command_traces(traces);
  // An empty list succeeds without sending anything to the router.
  EXPECT_TRUE(pkg_install(s, PackageManager::opkg, {}).ok());
  EXPECT_TRUE(traced_commands(traces).empty());
  auto unknown = pkg_install(s, PackageManager::opkg, {"nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "pkg_install_failed: status=255 stderr=Collected errors:\n * opkg_install_cmd: Cannot install package nope.\n");

  // A status entry whose state reads not-installed is no installation, nor is
  // one left unpacked.
  r.exec("printf 'Package: ghost\\nVersion: 1\\nStatus: deinstall hold not-installed\\nArchitecture: all\\n\\n"
         "Package: half\\nVersion: 1\\nStatus: install user unpacked\\nArchitecture: all\\n\\n' >> /usr/lib/opkg/status");
  clear_command_traces(traces);
  // "not-installed" contains the word "installed", so a plain text search in the status line would
  // take ghost for an installed package.
  EXPECT_FALSE(pkg_is_installed(s, PackageManager::opkg, "ghost").value());
  EXPECT_EQ(traced_commands(traces),
            (std::vector<std::string>{"opkg status ghost", "opkg list-installed ghost"}));
  EXPECT_FALSE(pkg_is_installed(s, PackageManager::opkg, "half").value());
  EXPECT_TRUE(pkg_is_installed(s, PackageManager::opkg, "luci").value());
  // traced_commands takes out what it returns, so the two commands for ghost are already gone. The
  // three left are two for half and one for luci.
  EXPECT_EQ(traced_commands(traces).size(), 3u);  // an installed status line needs no second command

  // A package file on the router, installed over a changed conffile.
  IpkSpec app = package("luci-app-mihomo", "1.0-r1");
  app.files = {{"/etc/config/mihomo", "config mihomo 'main'\n"}, {"/usr/bin/vexa-core", "core", 0755}};
  // Listing the file as a conffile is what makes the next steps matter: opkg treats a changed
  // conffile differently from an ordinary file.
  app.conffiles = {"/etc/config/mihomo"};
  app.scripts = {{"prerm", "#!/bin/sh\necho prerm >> /tmp/app.log\n"}};
  // The blank in the file name checks that the remote path is quoted in the install command.
  test::write_file(dir.path() / "my app.ipk", lab::build_ipk(app));
  // The target folder has to exist first, since scp does not create it for a single file.
  ASSERT_TRUE(run_command_impl(s, "mkdir -p /tmp/vexa-deployer", false).ok());
  ASSERT_TRUE(upload_file_scp(s, dir.path() / "my app.ipk", "/tmp/vexa-deployer/my app.ipk").ok());
  // By default opkg keeps a conffile that differs from the packaged one. Without
  // --force-maintainer this text would survive the install.
  r.write_file("/etc/config/mihomo", "changed\n");
  ASSERT_TRUE(pkg_install_local(s, PackageManager::opkg, "/tmp/vexa-deployer/my app.ipk").ok());
  EXPECT_EQ(r.read_file("/etc/config/mihomo"), "config mihomo 'main'\n");  // the maintainer's version
  EXPECT_EQ(
      traced_commands(traces).back(),
      "opkg install --force-reinstall --force-overwrite --force-maintainer '/tmp/vexa-deployer/my app.ipk'");
  auto absent = pkg_install_local(s, PackageManager::opkg, "/tmp/vexa-deployer/none.ipk");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().rfind("pkg_install_failed: manager=opkg status=255 stderr=", 0), 0u) << absent.error();

  ASSERT_TRUE(pkg_remove(s, PackageManager::opkg, "luci-app-mihomo").ok());
  // A single line in the log shows that prerm ran once, on removal, and not during the forced
  // install.
  EXPECT_EQ(r.read_file("/tmp/app.log"), "prerm\n");
  EXPECT_FALSE(pkg_is_installed(s, PackageManager::opkg, "luci-app-mihomo").value());
  EXPECT_TRUE(pkg_remove(s, PackageManager::opkg, "luci-app-mihomo").ok());  // nothing to remove is no failure
  // luci is still installed and depends on luci-base, so opkg refuses. The refusal has to reach
  // the caller and must not be forced through.
  auto needed = pkg_remove(s, PackageManager::opkg, "luci-base");
  ASSERT_FALSE(needed.ok());
  EXPECT_EQ(needed.error().rfind("pkg_remove_failed: manager=opkg status=255 stderr=Collected errors:\n", 0), 0u);

  auto arch = run_command_impl(s, "opkg print-architecture", true).value();
  // The newline between the two outputs keeps the last line of one from running into the first
  // line of the other.
  EXPECT_EQ(parse_architecture_list(arch.stdout_text + "\n" + arch.stderr_text),
            (std::vector<std::string>{"all", "noarch", "aarch64_cortex-a72"}));
}

TEST(PkgArchitectureList, LinesWhoseFirstWordIsArch) {
  // "arch" alone names nothing, "foo arch x" starts with another word, and "archx" is a different
  // word. That leaves all, mips and z, the last one without a line end.
  EXPECT_EQ(parse_architecture_list("arch all 1\r\n  arch   mips 10\narch\nfoo arch x\narchx y\n\narch z"),
            (std::vector<std::string>{"all", "mips", "z"}));
  EXPECT_TRUE(parse_architecture_list("").empty());
}

TEST_F(PkgOperationsLab, ApkOperations) {
  Router r = Router::start({.flavour = "openwrt-25.12"});
  SshSession s = session_of(r, traces);
  auto offline = pkg_update(s, PackageManager::apk);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().rfind("pkg_update_failed: status=4 stderr=WARNING: updating and opening https://", 0), 0u)
      << offline.error();
  // An exact list, so a search for feed files or a second update would fail the test.
  EXPECT_EQ(traced_commands(traces), std::vector<std::string>{"apk update"});  // no mirror retry on apk

  publish_base_feed(r);
  ASSERT_TRUE(pkg_update(s, PackageManager::apk).ok());
  ASSERT_TRUE(pkg_install(s, PackageManager::apk, {"kmod-tun", "luci"}).ok());
  EXPECT_EQ(traced_commands(traces).back(), "apk add kmod-tun luci");
  // luci-base was not named in the install; it came in as a dependency of luci.
  EXPECT_TRUE(pkg_is_installed(s, PackageManager::apk, "luci-base").value());
  EXPECT_EQ(traced_commands(traces).back(), "apk info -e luci-base");
  // The feed offers this package, but nobody installed it: being available must not count as being
  // installed.
  EXPECT_FALSE(pkg_is_installed(s, PackageManager::apk, "luci-app-nikki").value());
  // The same mistake ends with status 1 here and 255 on opkg; the error text passes on whichever
  // status the tool gave.
  auto unknown = pkg_install(s, PackageManager::apk, {"nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("pkg_install_failed: status=1 stderr=ERROR: unable to select packages:", 0), 0u);

  test::write_file(dir.path() / "app.ipk", lab::build_ipk(package("luci-app-mihomo", "1.0-r1")));
  ASSERT_TRUE(run_command_impl(s, "mkdir -p /tmp/vexa-deployer", false).ok());
  ASSERT_TRUE(upload_file_scp(s, dir.path() / "app.ipk", "/tmp/vexa-deployer/app.ipk").ok());
  ASSERT_TRUE(pkg_install_local(s, PackageManager::apk, "/tmp/vexa-deployer/app.ipk").ok());
  EXPECT_EQ(traced_commands(traces).back(),
            "apk add --allow-untrusted --force-overwrite --reinstall '/tmp/vexa-deployer/app.ipk'");
  EXPECT_TRUE(pkg_is_installed(s, PackageManager::apk, "luci-app-mihomo").value());
  ASSERT_TRUE(pkg_remove(s, PackageManager::apk, "luci-app-mihomo").ok());
  // Index 0 is the "apk info" question just above. The earlier commands were taken out when the
  // install command was checked, so a further traced command before this line would shift the
  // index.
  EXPECT_EQ(traced_commands(traces)[1], "apk del luci-app-mihomo");
  // luci still needs luci-base, so apk refuses as opkg does, and its message is compared in full.
  auto needed = pkg_remove(s, PackageManager::apk, "luci-base");
  ASSERT_FALSE(needed.ok());
  EXPECT_EQ(needed.error(), "pkg_remove_failed: manager=apk status=1 stderr=ERROR: luci-base: still required by: luci\n");
}

// GL.iNet's feed files name its global host; the retry switches them to the
// mirror. Whatever happens, they end as they began.
class GlinetMirrorLab : public PkgOperationsLab {
 protected:
  void SetUp() override {
    PkgOperationsLab::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check a router would
    // be started on a machine where the lab tests are to be skipped.
    if (IsSkipped()) return;
    r.emplace(Router::start({.flavour = "glinet-mt6000"}));
    global = build_settings::kGlinetFeedHost;
    mirror = build_settings::kGlinetMirrorFeedHost;
    // Two feed files name the global host (one of them twice), one does not.
    r->write_file("/etc/opkg/distfeeds.conf", "src/gz glinet_core https://" + global + "/releases/core\n"
                                             "src/gz openwrt_base https://" + global + "/releases/base\n");
    r->write_file("/etc/opkg/customfeeds.conf", "# mine\nsrc/gz custom https://" + global + "/custom\n");
    // This file never names the global host, so it must come through every test unchanged.
    r->write_file("/etc/opkg/other.conf", "src/gz other https://example.invalid/other\n");
    // Taken after the last write, as the state that the tests compare with at the end.
    before = feed_files();
  }

  // Reads the files through the router's root folder instead of the session, so no command is
  // traced. A backup left behind would appear as an extra entry, so comparing with the earlier map
  // also catches leftovers. Folders are passed over.
  std::map<std::string, std::string> feed_files() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(r->root() + "/etc/opkg"))
      if (entry.is_regular_file()) files[entry.path().filename()] = test::read_file(entry.path());
    return files;
  }
  // Opens the feeds on the mirror but not on the global host. The first update therefore fails and
  // only the retry can succeed.
  void open_mirror() {
    for (const char* path : {"/releases/core", "/releases/base", "/custom"}) lab::open_feed(*r, "https://" + mirror + path);
    lab::open_feed(*r, "https://example.invalid/other");
  }

  // Optional because the router may only start once SetUp knows that the test is not skipped.
  std::optional<Router> r;
  std::string global, mirror;
  std::map<std::string, std::string> before;
};

TEST_F(GlinetMirrorLab, SucceedsThroughTheMirrorAndPutsTheFeedsBack) {
  open_mirror();
  SshSession s = session_of(*r, traces);
  // The caller sees plain success; the failed first update leaves no mark on the result.
  ASSERT_TRUE(pkg_update(s, PackageManager::opkg).ok());
  EXPECT_EQ(feed_files(), before);
  // The lists came from the mirror.
  EXPECT_EQ(r->exec("ls /var/opkg-lists").out, "custom\nglinet_core\nopenwrt_base\nother\n");
  auto commands = traced_commands(traces);
  // In order: the failed update, the search for feed files, two switches, the second update and
  // two restores.
  ASSERT_EQ(commands.size(), 7u);
  // grep ends with status 1 when no file matches; "|| true" keeps that from looking like a failed
  // command.
  EXPECT_EQ(commands[1], "grep -rl '" + global + "' /etc/opkg 2>/dev/null || true");
  std::string dotted = global;
  // Builds the host as the sed pattern writes it, with a backslash before each dot so that it
  // matches only a dot. The step of 2 passes over the backslash and the dot: in "a.b" the dot
  // moves from 1 to 2, and the search goes on at 3. A smaller step would find the same dot again
  // without end.
  for (std::size_t at = dotted.find('.'); at != std::string::npos; at = dotted.find('.', at + 2)) dotted.insert(at, "\\");
  EXPECT_NE(commands[2].find("cp '/etc/opkg/"), std::string::npos);
  // The && matters: sed edits the file in place, so it may only run once the backup has been
  // written.
  EXPECT_NE(commands[2].find(".vexabak' && sed -i 's#" + dotted + "#" + mirror + "#g' '/etc/opkg/"), std::string::npos)
      << commands[2];
  EXPECT_EQ(commands[4], "opkg update");
  // The restores come after the second update, because opkg has to read the mirror's address from
  // the feed files while it runs.
  EXPECT_EQ(commands[5].rfind("if [ -f '/etc/opkg/", 0), 0u);
}

TEST_F(GlinetMirrorLab, FailedRetryPutsEveryFileBack) {
  SshSession s = session_of(*r, traces);
  // The mirror was not opened, so the first update and the retry both fail.
  auto result = pkg_update(s, PackageManager::opkg);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("pkg_update_failed: status=4 stderr=Collected errors:\n", 0), 0u) << result.error();
  // The error keeps the first failure in full and adds the retry's own status and output after
  // "fallback=".
  EXPECT_NE(result.error().find(".invalid/other/Packages.gz, wget returned 4. fallback=glinet_cn_retry_failed: "
                                "status=4 stderr=Collected errors:"),
            std::string::npos) << result.error();
  EXPECT_EQ(feed_files(), before);  // byte for byte, and no backup left
}

TEST_F(GlinetMirrorLab, FailedSwitchPutsBackTheFilesAlreadySwitched) {
  // The second file's backup cannot be written: a folder stands in its way.
  r->exec("mkdir -p /etc/opkg/distfeeds.conf.vexabak/distfeeds.conf/x");
  // Taken again after the router was changed. The new folder makes cp fail: given a folder as
  // target, cp writes inside it, and there the name distfeeds.conf is already taken by another
  // folder.
  before = feed_files();
  SshSession s = session_of(*r, traces);
  auto result = pkg_update(s, PackageManager::opkg);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find(" fallback=glinet_feed_switch_failed: file=/etc/opkg/distfeeds.conf status=1 stderr=cp: "),
            std::string::npos) << result.error();
  EXPECT_EQ(feed_files(), before);
  // ls also shows what feed_files leaves out: the folder in the way still stands, and no backup of
  // customfeeds.conf remains.
  EXPECT_EQ(r->exec("ls /etc/opkg").out, "customfeeds.conf\ndistfeeds.conf\ndistfeeds.conf.vexabak\nother.conf\n");
  auto commands = traced_commands(traces);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "opkg update"), 1) << "no retry after a failed switch";
}

TEST_F(GlinetMirrorLab, FailedRestoreIsReportedAndItsBackupKept) {
  // With the mirror reachable, the retry itself has no reason to fail, so the error below belongs
  // to the restore.
  open_mirror();
  // While the retry runs, the first file switched can no longer be replaced.
  r->exec("mkdir -p /usr/share/lab/hooks");
  // The grep lets the first update pass untouched, since the mirror's name is not in the file yet.
  // During the retry the folder is mounted over itself and made read-only, so files in it can be
  // read but no longer replaced.
  r->write_file("/usr/share/lab/hooks/opkg-update",
               "#!/bin/sh\nif grep -q '" + mirror + "' /etc/opkg/customfeeds.conf; then "
               "mount --bind /etc/opkg /etc/opkg && mount -o remount,bind,ro /etc/opkg; fi\nexit 0\n",
               0755);
  SshSession s = session_of(*r, traces);
  auto result = pkg_update(s, PackageManager::opkg);
  // Done before the first ASSERT, which could end the test and leave the mount behind.
  r->exec("umount /etc/opkg");
  // The call must fail although the mirror could be reached, because the feed files still name the
  // mirror and the user has to learn of it.
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find(" fallback=glinet_feed_restore_failed: file=/etc/opkg/"), std::string::npos)
      << result.error();
  EXPECT_NE(result.error().find(".conf status=1 stderr=mv: "),
            std::string::npos) << result.error();
  auto after = feed_files();
  // The files could not be moved back (the folder was read-only); their backups
  // hold the originals, so nothing is lost.
  EXPECT_EQ(after["customfeeds.conf.vexabak"], before["customfeeds.conf"]);
  EXPECT_EQ(after["distfeeds.conf.vexabak"], before["distfeeds.conf"]);
  EXPECT_EQ(after["other.conf"], before["other.conf"]);
}

TEST_F(PkgOperationsLab, SigningKey) {
  Router r = Router::start({.flavour = "openwrt-23.05"});
  SshSession s = session_of(r, traces);
  // The path names no file and the call still succeeds: on apk the key is not looked at.
  EXPECT_EQ(ensure_opkg_trusted_key(s, PackageManager::apk, "/does/not/matter").value().message,
            "opkg_key:skipped:apk");
  EXPECT_EQ(ensure_opkg_trusted_key(s, PackageManager::opkg, std::nullopt).error(),
            "opkg_key_missing:bundled/key-build.pub");
  // A path of blanks is treated like no path, so the error names the default file.
  EXPECT_EQ(ensure_opkg_trusted_key(s, PackageManager::opkg, "  ").error(), "opkg_key_missing:bundled/key-build.pub");
  EXPECT_EQ(ensure_opkg_trusted_key(s, PackageManager::opkg, "/no/key.pub").error(), "opkg_key_missing:/no/key.pub");
  // A folder exists under this path but is no key file, so it is reported as missing.
  EXPECT_EQ(ensure_opkg_trusted_key(s, PackageManager::opkg, dir.path().string()).error(),
            "opkg_key_missing:" + dir.path().string());
  // The calls so far were decided on this side, without a command to the router.
  EXPECT_TRUE(traced_commands(traces).empty());

  fs::path key = dir.path() / "key-build.pub";
  test::write_file(key, lab::usign_public_key("vexa build key"));
  // Made from the same text as the key, so it is the fingerprint that the router should work out
  // from the uploaded file.
  const std::string fingerprint = lab::usign_fingerprint("vexa build key");
  // The blanks around the path must be trimmed, or the file would not be found.
  auto installed = ensure_opkg_trusted_key(s, PackageManager::opkg, " " + key.string() + " ");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed->message, "opkg_key:installed:fingerprint=" + fingerprint);
  // The key is stored under its fingerprint as the file name, with its content unchanged.
  EXPECT_EQ(r.read_file("/etc/opkg/keys/" + fingerprint), test::read_file(key));
  EXPECT_EQ(r.exec("test -e /tmp/vexa-deployer/key-build.pub").status, 1);  // the upload is removed
  // A second call finds the key in place and reports it as trusted instead of installing it again.
  EXPECT_EQ(ensure_opkg_trusted_key(s, PackageManager::opkg, key.string()).value().message,
            "opkg_key:trusted:fingerprint=" + fingerprint);

  // Without opkg-key the key is copied in with mode 0644.
  r.exec("rm -f /usr/sbin/opkg-key");
  // A new key is needed here: the first one is already in place and would be reported as trusted
  // before any copying.
  test::write_file(key, lab::usign_public_key("second key"));
  EXPECT_EQ(ensure_opkg_trusted_key(s, PackageManager::opkg, key.string()).value().message,
            "opkg_key:installed:fingerprint=" + lab::usign_fingerprint("second key"));
  EXPECT_EQ(r.exec("stat -c %a /etc/opkg/keys/" + lab::usign_fingerprint("second key")).out, "644\n");

  // Laid out like a key file, but no fingerprint can be obtained from it, so there is no name to
  // store it under.
  test::write_file(key, "untrusted comment: no key\nbm90IGEga2V5\n");
  auto refused = ensure_opkg_trusted_key(s, PackageManager::opkg, key.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "opkg_key_install_failed: status=1 stderr=opkg_key_fingerprint_failed");
  // The uploaded copy is removed after a failure as well.
  EXPECT_EQ(r.exec("test -e /tmp/vexa-deployer/key-build.pub").status, 1);
}

TEST_F(PkgOperationsLab, BasePackagesOnGlinet) {
  Router r = Router::start({.flavour = "glinet-mt6000"});
  SshSession s = session_of(r, traces);
  // Nothing missing with LuCI skipped: no question about LuCI, no list update.
  publish_base_feed(r);
  ASSERT_TRUE(pkg_update(s, PackageManager::opkg).ok());
  // Installed beforehand so that the check for tun mode finds nothing missing.
  ASSERT_TRUE(pkg_install(s, PackageManager::opkg, {"kmod-tun"}).ok());
  clear_command_traces(traces);
  EXPECT_EQ(ensure_base_packages(s, PackageManager::opkg, true, DependencyMode::tun).value().message,
            "packages_ok:skip_luci");
  // Asking for the one kernel module is the whole exchange; an update or a question about luci
  // would add a command.
  EXPECT_EQ(traced_commands(traces), (std::vector<std::string>{"opkg status kmod-tun"}));

  // LuCI missing: GL.iNet's script runs first, then LuCI and the modules come in.
  auto result = ensure_base_packages(s, PackageManager::opkg, false, DependencyMode::tproxy);
  ASSERT_TRUE(result.ok()) << result.error();
  // On GL.iNet's 21.02 the tproxy modules come as the compatibility dummy, not here.
  EXPECT_EQ(result->message, "packages_installed: luci,luci-base (init_luci)");
  // The log on the router shows that the script really ran, independently of what the message
  // says.
  EXPECT_NE(r.read_file("/tmp/lab-glinet.log").find("init_luci"), std::string::npos);
  // The second call finds nothing to do. The tproxy modules are still not installed, and on this
  // router that does not count as missing.
  EXPECT_EQ(ensure_base_packages(s, PackageManager::opkg, false, DependencyMode::tproxy).value().message, "packages_ok");

  // With luci gone, the next call has to go through GL.iNet's script again.
  r.exec("opkg remove luci");
  r.write_file("/usr/bin/init_luci.sh", "echo no web >&2\nexit 2\n");
  auto failed = ensure_base_packages(s, PackageManager::opkg, false, DependencyMode::tun);
  ASSERT_FALSE(failed.ok());
  // The script's failure is returned under its own name, with its status and error output.
  EXPECT_EQ(failed.error(), "init_luci_failed: status=2 stderr=no web\n");
}

}  // namespace
}  // namespace vexa::desktop::packages
