// The router scripts' commit of their own lines of mihomo, and their read of
// the settings as committed, run in a lab router's busybox ash against its
// uci: others' staged lines, odd settings files, a flash that refuses, values
// of every form, and a commit killed midway.
#include "src/router_ops/mihomo_commit.h"

#include <gtest/gtest.h>

#include "tests/desktop/legacy_router.h"
#include "tests/lab/lab_router.h"

namespace vexa::desktop {
namespace {

using lab::Router;

constexpr const char* kFunctions = "/tmp/lab-mihomo-commit.sh";

class MihomoCommitLab : public lab::LabTest {
 protected:
  static Router started() {
    Router r = Router::start({.packages = {"mihomo"}});
    define(r);
    return r;
  }
  static void define(const Router& r) {
    r.write_file(kFunctions, mihomo_commit_function() + mihomo_committed_function());
  }
  // `script` run with both functions defined.
  static lab::ProcessResult run(const Router& r, const std::string& script) {
    return r.exec(std::string(". ") + kFunctions + "\n" + script);
  }
  // What the scripts leave behind: their staged lines, their folders.
  static std::string left(const Router& r) {
    return r.exec("ls -A /tmp/.uci | grep -v '^mihomo$'; ls -d /tmp/vexa-uci-* /etc/config/.vexa-uci-* 2>/dev/null").out;
  }
};

// A user's unsaved change of mihomo (of an option the script sets, of
// another, a delete of the whole section) is neither published nor read as
// the settings, and stays staged as it was.
TEST_F(MihomoCommitLab, OthersStagedLinesAreNeitherCommittedNorRead) {
  Router r = started();
  ASSERT_EQ(r.exec("uci set mihomo.main.enabled=1 && uci commit mihomo").status, 0);
  for (const std::string staged : {"uci set mihomo.main.enabled=0 && uci set mihomo.main.mode=global",
                                   "uci delete mihomo.main"}) {
    SCOPED_TRACE(staged);
    ASSERT_EQ(r.exec("uci revert mihomo && " + staged).status, 0);
    const std::string users = r.exec("uci changes mihomo").out;
    EXPECT_EQ(run(r, "committed_mihomo mihomo.main.enabled").out, "1\n");
    EXPECT_NE(run(r, "committed_mihomo mihomo.main.missing").status, 0);
    ASSERT_EQ(run(r, "commit_mihomo mihomo.main.dns_applied=1 mihomo.main.enabled=1").status, 0);
    const std::string file = r.read_file("/etc/config/mihomo");
    EXPECT_NE(file.find("option dns_applied '1'"), std::string::npos) << file;
    EXPECT_NE(file.find("option enabled '1'"), std::string::npos) << file;
    EXPECT_EQ(file.find("global"), std::string::npos) << file;
    EXPECT_EQ(r.exec("uci changes mihomo").out, users);
    EXPECT_EQ(left(r), "");
    ASSERT_EQ(run(r, "commit_mihomo mihomo.main.dns_applied=0").status, 0);
  }
}

// Values go into the file as they are, whatever they hold (quotes, a line
// break, a command substitution, an equals sign); an argument that names no
// option of mihomo.main stages nothing.
TEST_F(MihomoCommitLab, ValuesOfEveryFormAndOnlyMihomosOptions) {
  Router r = started();
  const std::vector<std::string> values = {"it's \"q\"", "$(touch /tmp/lab-ran) `touch /tmp/lab-ran`", "a\nb",
                                           "x=y", " lead and trail "};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    ASSERT_EQ(run(r, "commit_mihomo mihomo.main.plan_name=" + quoted + "'").status, 0);
    EXPECT_EQ(run(r, "committed_mihomo mihomo.main.plan_name").out, value + "\n");
  }
  EXPECT_NE(r.exec("test -e /tmp/lab-ran").status, 0);

  const std::string before = r.read_file("/etc/config/mihomo");
  for (const char* argument : {"enabled=1", "dhcp.lan.ignore=1", "mihomo.other.enabled=1", "mihomo.main.=1",
                               "mihomo.main.enabled"}) {
    SCOPED_TRACE(argument);
    EXPECT_NE(run(r, std::string("commit_mihomo mihomo.main.mode=global '") + argument + "'").status, 0);
    EXPECT_EQ(r.read_file("/etc/config/mihomo"), before);
    EXPECT_EQ(left(r), "");
  }
}

// A settings file that is a link is changed where it points, the link kept; a
// missing one, or a flash that refuses the commit (read-only, full), fails
// with the file as it was and nothing of the commit's left anywhere.
TEST_F(MihomoCommitLab, OddSettingsFilesAndAFlashThatRefuses) {
  Router r = started();
  ASSERT_EQ(r.exec("mv /etc/config/mihomo /etc/mihomo.conf && ln -s /etc/mihomo.conf /etc/config/mihomo").status, 0);
  ASSERT_EQ(run(r, "commit_mihomo mihomo.main.enabled=1").status, 0);
  EXPECT_EQ(r.exec("readlink /etc/config/mihomo; grep enabled /etc/mihomo.conf").out,
            "/etc/mihomo.conf\n\toption enabled '1'\n");
  EXPECT_EQ(left(r), "");
  ASSERT_EQ(r.exec("rm /etc/config/mihomo && mv /etc/mihomo.conf /etc/config/mihomo").status, 0);

  struct Case {
    const char* what;
    const char* lay;
    const char* undo;
  } cases[] = {
      {"no settings file", "mv /etc/config/mihomo /tmp/lab-mihomo", "mv /tmp/lab-mihomo /etc/config/mihomo"},
      {"a read-only /etc/config", "mount --bind /etc/config /etc/config && mount -o remount,ro,bind /etc/config",
       "umount /etc/config"},
      {"a full /etc/config",
       "cp -a /etc/config /tmp/lab-config && mount -t tmpfs -o size=16k lab-full /etc/config && "
       "cp -a /tmp/lab-config/. /etc/config/ && { head -c 65536 /dev/zero > /etc/config/fill; true; }",
       "umount /etc/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = r.exec("cat /etc/config/mihomo").out;
    ASSERT_EQ(r.exec(c.lay).status, 0);
    EXPECT_NE(run(r, "commit_mihomo mihomo.main.enabled=0").status, 0);
    EXPECT_EQ(r.exec("cat /etc/config/mihomo 2>/dev/null").out, std::string(c.what) == "no settings file" ? "" : before);
    EXPECT_EQ(r.exec("ls -A /etc/config | grep vexa").out, "");
    EXPECT_EQ(left(r), "");
    ASSERT_EQ(r.exec(c.undo).status, 0);
    EXPECT_EQ(r.read_file("/etc/config/mihomo"), before);
  }
}

// A commit killed while uci writes leaves its folder in /etc/config (on the
// flash) and its folder and staged lines in RAM. Nothing reads them; the
// folder on the flash stays while the one in RAM says its owner may live,
// and the first commit after the reboot that empties RAM removes it.
TEST_F(MihomoCommitLab, AFolderAKilledCommitLeftGoesAfterTheReboot) {
  Router r = started();
  r.write_file("/tmp/lab-slow-commit.sh",
               std::string(". ") + kFunctions +
                   "\nuci() { case \" $* \" in *\" commit \"*) touch /tmp/lab-at-commit; sleep 60;; esac; "
                   "command uci \"$@\"; }\ncommit_mihomo mihomo.main.enabled=1\n");
  ASSERT_EQ(r.exec("sh /tmp/lab-slow-commit.sh </dev/null >/dev/null 2>&1 &").status, 0);
  testing::wait_until(r, "test -e /tmp/lab-at-commit");
  // The script, its subshells and its uci's sleep, all at once.
  const std::string processes =
      "for p in /proc/[0-9]*; do case \"$(tr '\\0' ' ' < $p/cmdline 2>/dev/null)\" in "
      "'sh /tmp/lab-slow-commit.sh '|'sleep 60 ') echo ${p#/proc/};; esac; done";
  ASSERT_EQ(r.exec("kill -9 $(" + processes + ")").status, 0);
  testing::wait_until(r, "[ -z \"$(" + processes + ")\" ]");
  const std::string folder = r.exec("ls -d /etc/config/.vexa-uci-*").out;
  ASSERT_NE(folder, "");
  EXPECT_EQ(r.exec("uci changes; uci show | grep -c vexa").out, "0\n");
  EXPECT_EQ(r.exec("grep enabled /etc/config/mihomo").out, "\toption enabled '0'\n");

  ASSERT_EQ(run(r, "commit_mihomo mihomo.main.mode=global").status, 0);
  EXPECT_EQ(r.exec("ls -d /etc/config/.vexa-uci-*").out, folder);  // its owner's folder in RAM stands

  r.reboot();
  define(r);
  ASSERT_EQ(run(r, "commit_mihomo mihomo.main.mode=rule").status, 0);
  EXPECT_EQ(r.exec("ls -A /etc/config | grep vexa").out, "");
  EXPECT_EQ(left(r), "");
}

}  // namespace
}  // namespace vexa::desktop
