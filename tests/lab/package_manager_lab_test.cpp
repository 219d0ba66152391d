// The lab router's package tools themselves: opkg and apk install real .ipk
// files into the router's root (both outer forms), judge architectures,
// dependencies and Provides against their database, keep changed conffiles, run
// the maintainer scripts and answer in their tools' forms; usign, opkg-key and
// ps as OpenWrt has them.
#include <gtest/gtest.h>

#include "tests/lab/ipk_builder.h"
#include "tests/lab/lab_feeds.h"
#include "tests/lab/lab_router.h"

namespace vexa::lab {
namespace {

// Builds a spec with no files or scripts. Version stays at control[1], which the upgrade steps
// below rely on when they change it; an empty depends leaves the Depends field out altogether.
IpkSpec package(const std::string& name, const std::string& version, const std::string& depends = "",
                const std::string& arch = "all") {
  IpkSpec spec;
  spec.control = {{"Package", name}, {"Version", version}, {"Architecture", arch}};
  if (!depends.empty()) spec.control.emplace_back("Depends", depends);
  return spec;
}

class PackageManagerLab : public LabTest {};

// One router lives through the whole test, and later steps build on the state the earlier ones
// left: the package database, the files and /tmp/app.log. Moving or dropping a step can change
// what the later ones find.
TEST_F(PackageManagerLab, OpkgInstallsUpgradesAndRemovesPackageFiles) {
  Router r = Router::start({.flavour = "openwrt-23.05"});
  EXPECT_EQ(r.exec("opkg print-architecture").out, "arch all 1\narch noarch 1\narch aarch64_cortex-a72 10\n");

  IpkSpec app = package("app", "1.0-r1", "libc, app-dep");
  // The files have different parts to play: the program shows which version is on disk, the config
  // file is the conffile, and old is missing from the next version.
  app.files = {{"/usr/bin/app", "v1", 0755}, {"/etc/config/app", "option a 1\n"}, {"/usr/share/app/old", "x"}};
  app.conffiles = {"/etc/config/app"};
  // Both scripts append their arguments to one log, so the test can see which ran and how they
  // were called.
  app.scripts = {{"postinst", "#!/bin/sh\necho \"postinst $*\" >> /tmp/app.log\n"},
                 {"prerm", "#!/bin/sh\necho \"prerm $*\" >> /tmp/app.log\n"}};
  r.write_file("/tmp/app.ipk", build_ipk(app));

  // A missing dependency stops the install; a package providing it satisfies it.
  auto missing = r.exec("opkg install /tmp/app.ipk");
  EXPECT_EQ(missing.status, 255);
  // Only app-dep is listed: the router already satisfies libc.
  EXPECT_NE(missing.err.find(" * satisfy_dependencies_for: Cannot satisfy the following dependencies for app:\n * \tapp-dep\n"),
            std::string::npos) << missing.err;
  IpkSpec provider = package("provider", "2", "", "aarch64_cortex-a72");
  // The package's own name is not app-dep, so only Provides can satisfy app.
  provider.control.emplace_back("Provides", "app-dep");
  provider.outer = IpkSpec::ar;
  r.write_file("/tmp/provider.ipk", build_ipk(provider));
  EXPECT_EQ(r.exec("opkg install /tmp/provider.ipk").status, 0);

  // A dry run reports and changes nothing.
  auto dry = r.exec("opkg --noaction install /tmp/app.ipk");
  EXPECT_EQ(dry.out, "Installing app (1.0-r1) to root...\n");
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(r.exec("test -e /usr/bin/app").status, 1);

  auto installed = r.exec("opkg install /tmp/app.ipk");
  EXPECT_EQ(installed.out, "Installing app (1.0-r1) to root...\nConfiguring app.\n");
  EXPECT_EQ(r.read_file("/usr/bin/app"), "v1");
  EXPECT_EQ(r.read_file("/tmp/app.log"), "postinst configure\n");
  std::string status = r.exec("opkg status app").out;
  // The word user marks a package that was asked for by name; one pulled in as a dependency gets
  // ok, as the feed test checks.
  EXPECT_NE(status.find("Package: app\nVersion: 1.0-r1\nDepends: libc, app-dep\nStatus: install user installed\n"),
            std::string::npos) << status;
  EXPECT_NE(status.find("Conffiles:\n /etc/config/app "), std::string::npos) << status;
  EXPECT_EQ(r.exec("opkg list-installed app").out, "app - 1.0-r1\n");
  EXPECT_EQ(r.exec("opkg list-installed 'prov*'").out, "provider - 2\n");
  EXPECT_EQ(r.exec("opkg files app").out,
            "Package app (1.0-r1) is installed on root and has the following files:\n"
            "/usr/bin/app\n/etc/config/app\n/usr/share/app/old\n");
  EXPECT_EQ(r.exec("opkg status nothing").out, "");
  EXPECT_EQ(r.exec("opkg --noaction install /tmp/app.ipk").out, "Package app (1.0-r1) installed in root is up to date.\n");

  // An upgrade keeps a conffile changed on the router and drops files the new
  // version lacks.
  r.write_file("/etc/config/app", "option a 2\n");
  IpkSpec app2 = app;
  app2.control[1].second = "1.1-r1";
  // Leaves out /usr/share/app/old, and ships a config that differs from both the old package's and
  // the router's edited one.
  app2.files = {{"/usr/bin/app", "v2", 0755}, {"/etc/config/app", "option a 1\noption b 1\n"}};
  app2.outer = IpkSpec::ar;
  r.write_file("/tmp/app2.ipk", build_ipk(app2));
  EXPECT_EQ(r.exec("opkg --noaction install /tmp/app2.ipk").out, "Upgrading app on root from 1.0-r1 to 1.1-r1...\n");
  auto upgraded = r.exec("opkg install /tmp/app2.ipk");
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_NE(upgraded.out.find("Existing conffile /etc/config/app is different from the conffile in the new package.\n"
                              " The new conffile will be placed at /etc/config/app-opkg.\n"),
            std::string::npos);
  // The edit on the router wins; the package's version lands beside it with the suffix -opkg.
  EXPECT_EQ(r.read_file("/etc/config/app"), "option a 2\n");
  EXPECT_EQ(r.read_file("/etc/config/app-opkg"), "option a 1\noption b 1\n");
  EXPECT_EQ(r.read_file("/usr/bin/app"), "v2");
  EXPECT_EQ(r.exec("test -e /usr/share/app/old").status, 1);

  // A file that cannot be written (a full disk) ends the install there: the
  // files before it are new, the database keeps the old version, and nothing
  // of the failed write is left.
  r.limit_space("/usr/share/app", 16 * 1024);
  IpkSpec big = app2;
  big.control[1].second = "1.2-r1";
  // The data file is 64 KiB against a limit of 16 KiB, and comes after the program, so the program
  // is already replaced when the write fails.
  big.files = {{"/usr/bin/app", "v3", 0755}, {"/usr/share/app/data", std::string(64 * 1024, 'd')}};
  r.write_file("/tmp/big.ipk", build_ipk(big));
  auto full = r.exec("opkg install /tmp/big.ipk");
  EXPECT_EQ(full.status, 255);
  EXPECT_NE(full.err.find(" * extract_archive: Cannot create /usr/share/app/data."), std::string::npos) << full.err;
  // Disk and database now disagree: the program is v3 while opkg still lists 1.1-r1, which is the
  // version the downgrade steps start from.
  EXPECT_EQ(r.read_file("/usr/bin/app"), "v3");
  EXPECT_EQ(r.exec("opkg list-installed app").out, "app - 1.1-r1\n");
  EXPECT_EQ(r.exec("ls -A /usr/share/app").out, "");
  // Takes the limited file system away again, because app 1.0-r1 writes to this folder in the next
  // steps.
  r.exec("umount /usr/share/app");

  // Older versions only with --force-downgrade; the maintainer's conffile with
  // --force-maintainer.
  EXPECT_EQ(r.exec("opkg install /tmp/app.ipk").out, "Not downgrading package app on root from 1.1-r1 to 1.0-r1.\n");
  // The upgrade above kept the edited conffile; with --force-maintainer the package's copy
  // replaces it.
  EXPECT_EQ(r.exec("opkg --force-downgrade --force-maintainer install /tmp/app.ipk").status, 0);
  EXPECT_EQ(r.read_file("/usr/bin/app"), "v1");
  EXPECT_EQ(r.read_file("/etc/config/app"), "option a 1\n");
  // This version is already installed, so without the option opkg would only call it up to date.
  // The option stands after the command here and before it in other calls; both places work.
  EXPECT_EQ(r.exec("opkg install --force-reinstall /tmp/app.ipk").out,
            "Reinstalling app (1.0-r1) on root...\nConfiguring app.\n");

  // Removal: refused while another package depends on it; the prerm runs.
  auto refused = r.exec("opkg remove provider");
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.err.find("Package provider is depended upon by packages:"), std::string::npos) << refused.err;
  EXPECT_EQ(r.exec("opkg remove app").out, "Removing package app from root...\n");
  EXPECT_EQ(r.exec("test -e /usr/bin/app").status, 1);
  // A search rather than a comparison, since the log also holds lines from the earlier installs.
  EXPECT_NE(r.read_file("/tmp/app.log").find("prerm remove\n"), std::string::npos);
  EXPECT_EQ(r.exec("opkg list-installed app").out, "");
  EXPECT_EQ(r.exec("opkg remove app").out, "No packages removed.\n");

  // Architectures other than the router's are refused.
  r.write_file("/tmp/x86.ipk", build_ipk(package("x86only", "1", "", "x86_64")));
  // x86_64 is not among the architectures opkg printed at the start: all, noarch and
  // aarch64_cortex-a72.
  auto wrong = r.exec("opkg install /tmp/x86.ipk");
  EXPECT_EQ(wrong.status, 255);
  EXPECT_NE(wrong.err.find("incompatible with the architectures configured"), std::string::npos);

  // A postinst that fails leaves the package unpacked, not installed.
  IpkSpec broken = package("broken", "1");
  broken.scripts = {{"postinst", "#!/bin/sh\nexit 4\n"}};
  r.write_file("/tmp/broken.ipk", build_ipk(broken));
  auto failed = r.exec("opkg install /tmp/broken.ipk");
  EXPECT_EQ(failed.status, 255);
  EXPECT_NE(failed.err.find("postinst script returned status 4"), std::string::npos);
  // The package stays in the database, so status shows it while list-installed leaves it out.
  EXPECT_NE(r.exec("opkg status broken").out.find("Status: install user unpacked\n"), std::string::npos);
  EXPECT_EQ(r.exec("opkg list-installed broken").out, "");

  // The maintainer scripts run from /, whatever the caller's folder, and no
  // scratch folder of the tool outlives a command, failed ones included.
  IpkSpec where = package("where", "1");
  where.scripts = {{"postinst", "#!/bin/sh\npwd > /tmp/where.log\n"}};
  r.write_file("/tmp/where.ipk", build_ipk(where));
  EXPECT_EQ(r.exec("cd /tmp && opkg install /tmp/where.ipk").status, 0);
  EXPECT_EQ(r.read_file("/tmp/where.log"), "/\n");
  // An unmatched pattern makes ls complain on the discarded stderr, so empty output means no
  // folder is left from the commands above.
  EXPECT_EQ(r.exec("ls -d /tmp/lab-pkg-* 2>/dev/null").out, "");
}

TEST_F(PackageManagerLab, OpkgFeedsAndHooks) {
  Router r = Router::start({.flavour = "openwrt-23.05"});
  auto urls = feed_urls(r);
  ASSERT_EQ(urls.size(), 4u);
  // No feed is open yet, so the download fails, and wget's status 4 becomes opkg's own exit
  // status.
  auto offline = r.exec("opkg update");
  EXPECT_EQ(offline.status, 4);
  EXPECT_NE(offline.err.find(" * opkg_download: Failed to download " + urls[0] + "/Packages.gz, wget returned 4."),
            std::string::npos) << offline.err;

  IpkSpec base = package("luci-base", "23.1", "libc");
  base.files = {{"/www/index.html", "luci"}};
  put_feed_package(r, urls[2], "luci-base_23.1_all.ipk", build_ipk(base));
  put_feed_package(r, urls[2], "luci_23.1_all.ipk", build_ipk(package("luci", "23.1", "luci-base")));
  // An older version in the same feed: installing luci by name must pick 23.1 over it, as the list
  // below shows.
  put_feed_package(r, urls[2], "luci_22.0_all.ipk", build_ipk(package("luci", "22.0", "luci-base")));
  for (std::size_t i = 0; i < urls.size(); ++i) open_feed(r, urls[i]);
  auto updated = r.exec("opkg update");
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_NE(updated.out.find("Updated list of available packages in /var/opkg-lists/openwrt_luci\n"), std::string::npos);

  auto installed = r.exec("opkg install luci");
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.out.find("Installing luci-base (23.1) to root...\nDownloading " + urls[2] +
                               "/luci-base_23.1_all.ipk\n"),
            std::string::npos) << installed.out;
  EXPECT_EQ(r.exec("opkg list-installed 'luci*'").out, "luci - 23.1\nluci-base - 23.1\n");
  // luci-base came in through luci's Depends, hence ok and not user.
  EXPECT_NE(r.exec("opkg status luci-base").out.find("Status: install ok installed"), std::string::npos);
  auto unknown = r.exec("opkg install nope");
  EXPECT_EQ(unknown.status, 255);
  EXPECT_EQ(unknown.out, "Unknown package 'nope'.\n");
  EXPECT_EQ(unknown.err, "Collected errors:\n * opkg_install_cmd: Cannot install package nope.\n");

  // A hook runs first; when it fails, the tool does nothing else.
  r.exec("mkdir -p /usr/share/lab/hooks");
  r.write_file("/usr/share/lab/hooks/opkg-update", "#!/bin/sh\necho \"hook $*\" >&2\nexit 9\n", 0755);
  // The hook's file name joins tool and command, and the hook receives the command as its
  // argument. The feeds are open by now and the last update succeeded, so status 9 comes from the
  // hook.
  auto hooked = r.exec("opkg update");
  EXPECT_EQ(hooked.status, 9);
  EXPECT_EQ(hooked.err, "hook update\n");
}

TEST_F(PackageManagerLab, ApkFormsAndKeyTools) {
  Router r = Router::start({.flavour = "openwrt-25.12"});
  auto urls = feed_urls(r);
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[1], "https://downloads.openwrt.org/releases/25.12.0/packages/aarch64_cortex-a53/base");
  EXPECT_EQ(r.exec("apk --print-arch").out, "arch aarch64_cortex-a53\narch noarch\narch all\n");
  EXPECT_NE(r.exec("apk update").status, 0);
  for (const auto& url : urls) open_feed(r, url);
  // The lab's apk takes the same .ipk bytes from a feed; only the file name ends in .apk.
  put_feed_package(r, urls[1], "kmod-tun-6.12.apk", build_ipk(package("kmod-tun", "6.12.47-r1", "kernel")));
  EXPECT_EQ(r.exec("apk update").status, 0);

  EXPECT_EQ(r.exec("apk info -e kmod-tun").status, 1);
  auto added = r.exec("apk add kmod-tun");
  EXPECT_EQ(added.status, 0) << added.err;
  // rfind from position 0 tests for a prefix, since what follows OK: is not fixed here.
  EXPECT_EQ(added.out.rfind("(1/1) Installing kmod-tun (6.12.47-r1)\nOK: ", 0), 0u) << added.out;
  EXPECT_EQ(r.exec("apk info -e kmod-tun").out, "kmod-tun\n");
  // One field per line under apk's one-letter keys: name, version, architecture, dependencies.
  EXPECT_NE(r.read_file("/lib/apk/db/installed").find("P:kmod-tun\nV:6.12.47-r1\nA:all\nD:kernel\n"),
            std::string::npos);
  auto missing = r.exec("apk add nope");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope (no such package)"), std::string::npos);

  IpkSpec local = package("luci-app-mihomo", "1.0-r1");
  local.files = {{"/usr/bin/vexa-core", "core", 0755}};
  r.write_file("/tmp/local.ipk", build_ipk(local));
  // A local file has to be allowed explicitly, whereas the package from the feed above needed no
  // such option.
  auto untrusted = r.exec("apk add /tmp/local.ipk");
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.err, "ERROR: /tmp/local.ipk: UNTRUSTED signature\n");
  EXPECT_EQ(r.exec("apk add --allow-untrusted --force-overwrite --reinstall /tmp/local.ipk").status, 0);
  EXPECT_EQ(r.read_file("/usr/bin/vexa-core"), "core");
  // apk lists paths without the leading slash and ends the list with an empty line.
  EXPECT_EQ(r.exec("apk info -L luci-app-mihomo").out, "luci-app-mihomo-1.0-r1 contains:\nusr/bin/vexa-core\n\n");
  EXPECT_EQ(r.exec("apk info -L kmod-nothing").status, 1);
  EXPECT_EQ(r.exec("apk del kmod-tun").out.rfind("(1/1) Purging kmod-tun (6.12.47-r1)\n", 0), 0u);
  EXPECT_EQ(r.exec("apk info -e kmod-tun").status, 1);

  // usign names a key by its id; opkg-key stores it under that name.
  r.write_file("/tmp/key.pub", usign_public_key("lab"));
  EXPECT_EQ(r.exec("usign -F -p /tmp/key.pub").out, usign_fingerprint("lab") + "\n");
  // Has a comment line and a second line like a key file, but usign must reject it with status 1.
  r.write_file("/tmp/bad.pub", "untrusted comment: x\nbm90IGEga2V5\n");
  auto bad = r.exec("usign -F -p /tmp/bad.pub");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(r.exec("usign -F -p /tmp/none.pub").err, "Cannot open file '/tmp/none.pub' for reading\n");
  // opkg-key comes with opkg; this router has apk.
  EXPECT_EQ(r.exec("test -x /usr/sbin/opkg-key").status, 1);
}

TEST_F(PackageManagerLab, OpkgKeyAndProcessList) {
  Router r = Router::start({.flavour = "glinet-mt6000"});
  r.write_file("/tmp/key.pub", usign_public_key("lab"));
  EXPECT_EQ(r.exec("opkg-key add /tmp/key.pub").status, 0);
  // The stored file is the key byte for byte; only its name comes from the fingerprint.
  EXPECT_EQ(r.read_file("/etc/opkg/keys/" + usign_fingerprint("lab")), usign_public_key("lab"));
  EXPECT_EQ(r.exec("opkg-key remove /tmp/key.pub && ls /etc/opkg/keys").out, "");

  // ps w: pid first, the program path fifth, its words after it.
  r.exec("cp /usr/libexec/lab/sleeper /usr/bin/vexa-core && "
         "(setsid /usr/bin/vexa-core lifecycle healthcheck </dev/null >/dev/null 2>&1 &)");
  // The columns are PID, USER, VSZ, STAT and COMMAND, so awk's $5 is the program and $6 and $7 are
  // lifecycle and healthcheck.
  auto listed = r.exec("ps w | awk '$5 == \"/usr/bin/vexa-core\" { print $6, $7 }'");
  EXPECT_EQ(listed.out, "lifecycle healthcheck\n");
  std::string header = r.exec("ps w | head -1").out;
  EXPECT_EQ(header, "  PID USER       VSZ STAT COMMAND\n");
  // awk prints only lines longer than 79 characters, so empty output means that ps without w keeps
  // its lines within that width.
  std::string narrow = r.exec("ps | awk 'length($0) > 79'").out;
  EXPECT_EQ(narrow, "");
}

}  // namespace
}  // namespace vexa::lab
