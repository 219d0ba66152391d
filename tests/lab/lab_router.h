// A fake OpenWrt router for a test: started by tests/lab/router in its own
// namespaces, reachable over SSH on a loopback address, stopped by the destructor.
//
//   TEST_F(LabTest, Connects) {            // LabTest skips the test unless run as root
//     auto r = vexa::lab::Router::start({.flavour = "openwrt-23.05", .packages = {"mihomo"}});
//     connect(r.address(), "root", r.password());
//     EXPECT_EQ(r.exec("uci -q get mihomo.main.enabled").out, "0\n");
//   }
//
// A router that cannot start throws std::runtime_error carrying the script's output,
// which fails the test with that text.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/lab/lab_process.h"

namespace vexa::lab {

struct RouterOptions {
  std::string flavour = "openwrt-23.05";     // a folder of tests/lab/flavours
  bool scp = true;                           // false: the router has no scp program
  std::vector<std::string> packages;         // folders of tests/lab/packages, e.g. "mihomo"
  std::optional<std::string> password;       // default: a fresh random password
  bool empty_password = false;               // root without a password (first login)
  uint16_t port = 22;
};

class Router {
 public:
  static Router start(const RouterOptions& options = {});
  ~Router();
  Router(Router&& other) noexcept;
  Router& operator=(Router&& other) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  const std::string& id() const { return id_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }  // "host:port"
  const std::string& password() const { return password_; }
  // The router's file system as the host sees it: root() + "/etc/config/mihomo".
  const std::string& root() const { return root_; }

  // Runs a shell command line inside the router (busybox ash, OpenWrt's PATH),
  // without SSH: for test setup and inspection.
  ProcessResult exec(const std::string& command) const;

  // Files inside the router, by their path there ("/etc/banner"), as the
  // router sees them (mounts of limit_space included).
  std::string read_file(const std::string& path) const;
  // Creates missing folders; throws std::runtime_error when the file cannot be written.
  void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) const;

  // Makes the folder `path` (created when missing) a file system of its own that
  // holds at most `bytes` (rounded up to whole pages), for tests of a full disk.
  // It lives in the router's mount namespace: the host path under root() does not
  // show it, read_file and exec do. Throws std::runtime_error when it cannot mount.
  void limit_space(const std::string& path, std::size_t bytes) const;

  // Takes the router's SSH server down (every session ends, connections are
  // refused) and brings it back, as a router restarting its network does; each
  // returns once the port is closed or answers again (throws after 20 s).
  void refuse_ssh() const;
  void restore_ssh() const;

  // Reboots the router: its processes end, /tmp is emptied, /etc is kept
  // (wipe_etc: laid afresh, root's password and host keys kept), and with a
  // flavour the rest of the root becomes that flavour's. It answers on the same
  // address afterwards. Throws std::runtime_error when it does not come back.
  void reboot(bool wipe_etc = false, const std::string& flavour = "") const;

  void stop();

 private:
  // The router's init as its record names it now (a reboot starts a new one).
  std::string init_pid() const;
  Router() = default;
  std::string id_, host_, password_, root_;
  uint16_t port_ = 0;
  std::string init_pid_;  // host pid of the router's init: exec enters its namespaces
};

// The path of tests/lab/router.
std::string router_script();

// Runs a command over SSH with dropbear's client and a password (every host key is
// accepted): the lab's own SSH client for tests of the world itself.
ProcessResult ssh_exec(const Router& router, const std::string& password, const std::string& command,
                       const std::string& input = "");

// Copies a local file to the router with OpenSSH's scp in its classic SCP mode.
ProcessResult scp_upload(const Router& router, const std::string& password, const std::string& local,
                         const std::string& remote);

bool running_as_root();

// Waits for a reboot the router asked for itself, until `command` run over SSH
// prints `expected` (at most 3 minutes: the lab serves the reboot under the lock
// that every router start takes, and a flash may first build the new flavour's
// root). The failure says what it waited for and what it last saw.
::testing::AssertionResult answers_after_reboot(const Router& router, const std::string& command,
                                                const std::string& expected);

// Base fixture of tests that start routers: skips them unless run as root.
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "lab tests need root (namespaces, chroot): run them as root";
  }
};

}  // namespace vexa::lab
