// The lab router itself: start and stop, SSH logins, the programs a deploy relies on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/lab/lab_router.h"

namespace vexa::lab {
namespace {

namespace fs = std::filesystem;

// The desktop side's quoting: every value in single quotes, inner quotes as '\''.
std::string quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class RouterTest : public LabTest {};
class RouterLabReboot : public LabTest {};

TEST_F(RouterTest, LogsInWithTheRightPasswordOnlyAndStopsCleanly) {
  auto r = Router::start();
  EXPECT_EQ(r.port(), 22);
  EXPECT_EQ(r.address(), r.host() + ":22");
  EXPECT_EQ(r.host().rfind("127.0.", 0), 0u);

  auto ok = ssh_exec(r, r.password(), "echo out; echo err >&2; exit 3");
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_NE(ok.err.find("err\n"), std::string::npos);
  EXPECT_EQ(ok.status, 3);
  auto shell = ssh_exec(r, r.password(), "readlink /bin/sh; echo $PATH; hostname");
  EXPECT_EQ(shell.out, "/bin/busybox\n/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nOpenWrt\n");

  auto wrong = ssh_exec(r, r.password() + "x", "true");
  EXPECT_NE(wrong.status, 0);

  std::string root = r.root();
  std::string id = r.id();
  r.stop();
  std::ifstream env(fs::path(root).parent_path() / "router.env");
  std::string record((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  EXPECT_EQ(record.find("id=" + id + "\n"), std::string::npos);
  EXPECT_NE(ssh_exec(r, r.password(), "true").status, 0);
  EXPECT_NE(run_process({router_script(), "exec", id, "--", "true"}).status, 0);
}

TEST_F(RouterTest, ParallelRoutersGetTheirOwnAddresses) {
  auto a = Router::start();
  auto b = Router::start({.flavour = "glinet-mt6000"});
  EXPECT_NE(a.host(), b.host());
  EXPECT_NE(a.root(), b.root());
  EXPECT_EQ(ssh_exec(b, b.password(), "cat /etc/glversion").out, "4.5.16\n");
  EXPECT_NE(ssh_exec(a, a.password(), "cat /etc/glversion").status, 0);
}

TEST_F(RouterTest, RouterOfADeadOwnerIsCleanedUp) {
  pid_t owner = fork();
  if (owner == 0) {
    pause();
    _exit(0);
  }
  auto started = run_process({router_script(), "start", "--owner", std::to_string(owner)});
  ASSERT_EQ(started.status, 0) << started.err;
  std::string id, root;
  std::istringstream words(started.out);
  for (std::string w; words >> w;) {
    if (w.rfind("id=", 0) == 0) id = w.substr(3);
    if (w.rfind("root=", 0) == 0) root = w.substr(5);
  }
  ASSERT_TRUE(fs::exists(root));
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  ASSERT_EQ(run_process({router_script(), "gc"}).status, 0);
  // Another test may already have the slot again, under another id.
  EXPECT_NE(run_process({router_script(), "exec", id, "--", "true"}).status, 0);
  std::ifstream env(fs::path(root).parent_path() / "router.env");
  std::string record((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  EXPECT_EQ(record.find("id=" + id + "\n"), std::string::npos);
}

// A start that fails once it holds a slot says why, exits 1, and frees the slot:
// it used to kill itself from its own clean-up (exit 137) and leave the folder.
TEST_F(RouterTest, AFailedStartSaysWhyAndFreesItsSlot) {
  const fs::path state = fs::temp_directory_path() / ("vexa-lab-failed-start-" + std::to_string(getpid()));
  fs::remove_all(state);
  auto failed = run_process({router_script(), "start", "--package", "no-such-package", "--owner",
                             std::to_string(getpid())},
                            "", {{"VEXA_LAB_STATE", state.string()}});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("unknown package: no-such-package"), std::string::npos) << failed.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(state))
    if (e.path().filename().string().rfind("r", 0) == 0) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  fs::remove_all(state);
}

// A start killed between taking its slot and writing the slot's record leaves a
// folder with no record (or an empty one): the next start collects it rather
// than failing on it, as every start after it did.
TEST_F(RouterTest, ASlotLeftWithoutARecordIsCollected) {
  const fs::path state = fs::temp_directory_path() / ("vexa-lab-no-record-" + std::to_string(getpid()));
  fs::remove_all(state);
  fs::create_directories(state / "r0");
  fs::create_directories(state / "r1");
  std::ofstream(state / "r1" / "router.env").flush();
  const std::map<std::string, std::string> env = {{"VEXA_LAB_STATE", state.string()}};
  // Slots of this private state take the same loopback addresses as those of
  // the shared one, where other tests start routers at the same moment: a port
  // of its own keeps the two SSH servers from racing for one address.
  const std::string port = std::to_string(20000 + getpid() % 20000);
  auto started =
      run_process({router_script(), "start", "--port", port, "--owner", std::to_string(getpid())}, "", env);
  ASSERT_EQ(started.status, 0) << started.err;
  std::string id;
  std::istringstream words(started.out);
  for (std::string w; words >> w;)
    if (w.rfind("id=", 0) == 0) id = w.substr(3);
  auto exec = run_process({router_script(), "exec", id, "--", "true"}, "", env);
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(run_process({router_script(), "stop", id}, "", env).status, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(state))
    if (e.path().filename().string().rfind("r", 0) == 0) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  fs::remove_all(state);
}

TEST_F(RouterTest, UciValuesSurviveTheShellAndRunNothing) {
  auto r = Router::start({.packages = {"mihomo"}});
  const std::string value = "a'b\"c $(touch /tmp/pwned) `touch /tmp/pwned2`; touch /tmp/pwned3\nline two";
  auto set = ssh_exec(r, r.password(), "uci set mihomo.main.token=" + quoted(value) + " && uci commit mihomo");
  ASSERT_EQ(set.status, 0) << set.err;
  auto get = ssh_exec(r, r.password(), "uci -q get mihomo.main.token");
  EXPECT_EQ(get.out, value + "\n");
  EXPECT_FALSE(fs::exists(r.root() + "/tmp/pwned"));
  EXPECT_FALSE(fs::exists(r.root() + "/tmp/pwned2"));
  EXPECT_FALSE(fs::exists(r.root() + "/tmp/pwned3"));
  EXPECT_NE(r.read_file("/etc/config/mihomo").find("option token 'a'\\''b\"c $(touch"), std::string::npos);
}

TEST_F(RouterTest, UploadsArriveByScpOrByCatWhenScpIsMissing) {
  std::string local = fs::temp_directory_path() / ("vexa-lab-upload-" + std::to_string(getpid()));
  std::string data;
  for (unsigned i = 0; i < 300000; ++i) data += static_cast<char>((i * 7919u) % 256);
  std::ofstream(local, std::ios::binary) << data;

  auto with_scp = Router::start();
  auto sent = scp_upload(with_scp, with_scp.password(), local, "/tmp/pkg.ipk");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(with_scp.read_file("/tmp/pkg.ipk"), data);

  auto without = Router::start({.scp = false});
  EXPECT_NE(ssh_exec(without, without.password(), "command -v scp").status, 0);
  EXPECT_NE(scp_upload(without, without.password(), local, "/tmp/pkg.ipk").status, 0);
  auto cat = ssh_exec(without, without.password(), "cat > '/tmp/pkg.ipk'", data);
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(without.read_file("/tmp/pkg.ipk"), data);
  fs::remove(local);
}

TEST_F(RouterTest, FirstLoginWithoutPasswordThenPasswdSetsIt) {
  auto r = Router::start({.empty_password = true});
  EXPECT_EQ(r.password(), "");
  EXPECT_EQ(ssh_exec(r, "", "true").status, 0);
  const std::string pw = "n3w pa$$ 'word\"";
  auto changed = ssh_exec(r, "", "passwd", pw + "\n" + pw + "\n");
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(ssh_exec(r, pw, "true").status, 0);
  EXPECT_NE(ssh_exec(r, "", "true").status, 0);
  // The host's own accounts are untouched: the router has its own shadow file.
  EXPECT_EQ(r.read_file("/etc/shadow").rfind("root:$", 0), 0u);
}

TEST_F(RouterTest, EtcBackupStreamsAGzipTarOfEtc) {
  auto r = Router::start({.packages = {"mihomo"}});
  auto tar = ssh_exec(r, r.password(), "tar -czf - -C / etc");
  ASSERT_EQ(tar.status, 0) << tar.err;
  ASSERT_GT(tar.out.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(tar.out[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(tar.out[1]), 0x8b);
  r.write_file("/tmp/etc.tar.gz", tar.out);
  auto list = r.exec("tar -tzf /tmp/etc.tar.gz");
  ASSERT_EQ(list.status, 0) << list.err;
  std::istringstream members(list.out);
  int count = 0;
  for (std::string m; std::getline(members, m); ++count) EXPECT_EQ(m.rfind("etc/", 0), 0u) << m;
  EXPECT_GT(count, 10);
  EXPECT_NE(list.out.find("etc/config/mihomo\n"), std::string::npos);
  EXPECT_NE(list.out.find("etc/shadow\n"), std::string::npos);
}

TEST_F(RouterTest, InitScriptReportsProcdStates) {
  auto r = Router::start({.packages = {"mihomo"}});
  auto status = [&] {
    auto s = r.exec("/etc/init.d/mihomo status");
    return std::to_string(s.status) + " " + s.out + s.err;
  };
  EXPECT_EQ(status(), "3 inactive\n");
  EXPECT_EQ(r.exec("/etc/init.d/mihomo enabled").status, 1);
  EXPECT_EQ(r.exec("/etc/init.d/mihomo enable").status, 0);
  EXPECT_EQ(r.exec("/etc/init.d/mihomo enabled").status, 0);
  EXPECT_TRUE(fs::is_symlink(r.root() + "/etc/rc.d/S99mihomo"));

  EXPECT_EQ(r.exec("/etc/init.d/mihomo start").status, 0);
  EXPECT_EQ(status(), "0 running\n");
  EXPECT_EQ(r.exec("/etc/init.d/mihomo running").status, 0);

  // The instance dies on its own: procd keeps the service, its instance is down.
  ASSERT_EQ(r.exec("kill $(cut -d' ' -f1 /var/run/lab-procd/mihomo/daemon.pid)").status, 0);
  for (int i = 0; i < 50 && status() != "5 not running\n"; ++i) usleep(100000);
  EXPECT_EQ(status(), "5 not running\n");

  EXPECT_EQ(r.exec("/etc/init.d/mihomo restart").status, 0);
  EXPECT_EQ(status(), "0 running\n");
  EXPECT_EQ(r.exec("/etc/init.d/mihomo stop").status, 0);
  EXPECT_EQ(status(), "3 inactive\n");
  EXPECT_EQ(r.exec("/etc/init.d/mihomo stop").status, 0);
  EXPECT_EQ(r.exec("/etc/init.d/mihomo disable").status, 0);
  EXPECT_EQ(r.exec("/etc/init.d/mihomo enabled").status, 1);
  EXPECT_EQ(r.exec("/etc/init.d/mihomo bogus").status, 1);
}

}  // namespace
}  // namespace vexa::lab

namespace vexa::lab {
namespace {

// Waits up to 30 s for the router to answer over SSH with `expected`.
TEST_F(RouterLabReboot, EmptiesTmpAndKeepsOrWipesEtc) {
  auto r = Router::start({.packages = {"mihomo"}});
  const std::string mark = "touch /tmp/ram /etc/kept && uci set mihomo.main.enabled=1 && uci commit mihomo";
  ASSERT_EQ(r.exec(mark).status, 0);
  const std::string look = "ls /tmp/ram /etc/kept 2>/dev/null; uci -q get mihomo.main.enabled; pidof dropbear >/dev/null && echo up";

  r.reboot();
  EXPECT_EQ(ssh_exec(r, r.password(), look).out, "/etc/kept\n1\nup\n");
  EXPECT_EQ(r.exec("test -d /tmp/.uci && stat -c %a /tmp").out, "1777\n");

  ASSERT_EQ(r.exec(mark).status, 0);
  r.reboot(true);
  EXPECT_EQ(ssh_exec(r, r.password(), look).out, "0\nup\n");  // the package's settings as it ships them

  // Asked for from inside the router (a firmware tool would do this).
  ASSERT_EQ(r.exec(mark).status, 0);
  auto asked = r.exec("(setsid /usr/libexec/lab/reboot --keep-etc </dev/null >/dev/null 2>&1 &)");
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_TRUE(answers_after_reboot(r, look, "/etc/kept\n1\nup\n"));
  asked = r.exec("(setsid /usr/libexec/lab/reboot --wipe-etc --root glinet-mt6000 </dev/null >/dev/null 2>&1 &)");
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_TRUE(answers_after_reboot(r, "cat /etc/glversion; ls /etc/kept", "4.5.16\n"));
  EXPECT_EQ(r.exec("test -e /usr/share/lab/reboot-request").status, 1);
}

}  // namespace
}  // namespace vexa::lab
