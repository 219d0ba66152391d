// Runs a command on a router of its own (`enter` describes the router; ctest
// starts each router test here directly, with --gtest):
//
//   lay [--gtest] SOURCE BUILD -- COMMAND [ARGS...]
//
// It makes fresh mount, network and pid namespaces, lays the router's paths
// over the host's file system and runs COMMAND as pid 2 under itself as a
// reaping pid 1, which ends with COMMAND's status (128 + N when signal N
// ended it); every process of the namespace ends with it. One static program
// does what would otherwise take a dozen program starts (unshare, bash,
// mount, mkdir, ln, cp, ip, readlink) for every test. A failure before
// COMMAND starts ends it with a message and status 1. VEXA_CORE_BINARY puts
// another build of the program at /usr/bin/vexa-core (scripts/test runs the
// memory bounds against the program as it ships, without sanitizers).
//
// With --gtest, COMMAND is a test program: its listing of the tests, and any
// run without root (where its tests skip), go on as they are, outside.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what, int err = errno) {
  std::fprintf(stderr, "router-ns: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const std::string& options = "") {
  if (::mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0)
    Fail(std::string("mount ") + (type ? type : source) + " on " + target);
}

void MakeDirs(const std::string& path, mode_t last_mode = 0755) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) Fail("mkdir " + path, ec.value());
  if (::mkdir(path.c_str(), last_mode) != 0 && errno != EEXIST) Fail("mkdir " + path);
  if (::chmod(path.c_str(), last_mode) != 0) Fail("chmod " + path);
}

void Link(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) Fail("ln -s " + target + " " + link);
}

// The stand-ins and seed files of `from` into the same paths under `to`,
// modes kept, files already there replaced.
void CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dest = to / it->path().lexically_relative(from);
    const fs::file_status st = it->symlink_status();
    const mode_t mode = static_cast<mode_t>(st.permissions() & fs::perms::mask);
    if (fs::is_directory(st)) {
      MakeDirs(dest.string(), mode);
    } else if (fs::is_regular_file(st)) {
      std::error_code copy_ec;
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, copy_ec);
      if (copy_ec) Fail("cp " + it->path().string() + " " + dest.string(), copy_ec.value());
    } else {
      Fail("cp " + it->path().string() + ": neither a file nor a folder", EINVAL);
    }
  }
  if (ec) Fail("read " + from.string(), ec.value());
}

void LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) Fail("lo flags");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) Fail("lo up");
  ::close(fd);
}

volatile sig_atomic_t command_pid = 0;

void PassOnTerm(int) {
  if (command_pid > 0) ::kill(command_pid, SIGTERM);
}

std::string Real(const char* path) {
  char* real = ::realpath(path, nullptr);
  if (!real) Fail(std::string("realpath ") + path);
  std::string out = real;
  std::free(real);
  return out;
}

// The router's paths over the host's file system (the pid namespace's own /proc first).
void Lay(const std::string& rootfs, const std::string& src, const std::string& build, const std::string& core) {
  Mount("none", "/proc", nullptr, MS_REC | MS_PRIVATE);
  Mount("proc", "/proc", "proc", MS_NOSUID | MS_NOEXEC | MS_NODEV);

  // One tmpfs holds the overlays' upper layers and becomes /var/run.
  Mount("routerrun", "/run", "tmpfs", 0, "mode=0755");
  const std::string scratch = "/run/.router-ns";
  for (const char* d : {"etc", "usr"}) {
    const std::string upper = scratch + "/" + d + "/upper", work = scratch + "/" + d + "/work";
    MakeDirs(upper);
    MakeDirs(work);
    Mount((std::string("router") + d).c_str(), std::string("/") + d, "overlay", 0,
          "lowerdir=/" + std::string(d) + ",upperdir=" + upper + ",workdir=" + work);
  }
  MakeDirs(scratch + "/host-tmp");
  MakeDirs("/run/lock");
  // The router's /var is its /tmp: what its scripts generate there (dnsmasq's
  // configuration in /var/etc) must not land on the host, where the routers
  // of tests running at the same time would overwrite each other's.
  MakeDirs("/var/etc");
  Mount("routervaretc", "/var/etc", "tmpfs", 0, "mode=0755");
  // A checkout or build under /tmp stays reachable through the new /tmp.
  Mount("/tmp", scratch + "/host-tmp", nullptr, MS_BIND);
  Mount("routertmp", "/tmp", "tmpfs", 0, "mode=1777");
  for (const std::string& keep : {src, build}) {
    if (keep.rfind("/tmp/", 0) != 0) continue;
    MakeDirs(keep);
    Mount((scratch + "/host-tmp/" + keep.substr(5)).c_str(), keep, nullptr, MS_BIND);
  }

  // Links, not copies: a test may still replace or remove any of them.
  Link(core, "/usr/bin/vexa-core");
  Link(build + "/lab/shims/uci/sbin/uci", "/usr/sbin/uci");
  Link(build + "/lab/router-ns/bin/jsonfilter", "/usr/bin/jsonfilter");
  Link(src + "/tests/lab/shims/ubus/bin/ubus", "/usr/bin/ubus");
  for (const char* d : {"/usr/share/mihomo", "/etc/mihomo", "/etc/crontabs"}) MakeDirs(d);
  Link(build + "/lab/fake-kernel/mihomo", "/usr/share/mihomo/mihomo");
  CopyTree(rootfs, "/");

  LoopbackUp();
}

// pid 1 of the namespace: reaps every orphan (the kernel started detached by
// the init script ends up here) until the command ends.
[[noreturn]] void RunAsInit(char** command) {
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    ::execvp(command[0], command);
    std::fprintf(stderr, "router-ns: %s: %s\n", command[0], std::strerror(errno));
    ::_exit(127);
  }
  command_pid = pid;
  struct sigaction pass {};
  pass.sa_handler = PassOnTerm;
  ::sigaction(SIGTERM, &pass, nullptr);
  ::sigaction(SIGINT, &pass, nullptr);
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      Fail("wait");
    }
    if (ended != pid) continue;
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool gtest = arg < argc && std::strcmp(argv[arg], "--gtest") == 0;
  if (gtest) ++arg;
  if (argc - arg < 4 || std::strcmp(argv[arg + 2], "--") != 0) {
    std::fprintf(stderr, "usage: %s [--gtest] SOURCE BUILD -- COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  char** command = argv + arg + 3;
  if (gtest) {
    bool as_it_is = ::geteuid() != 0;
    for (char** a = command + 1; *a; ++a) as_it_is = as_it_is || std::strncmp(*a, "--gtest_list_tests", 18) == 0;
    if (as_it_is) {
      ::execvp(command[0], command);
      Fail(command[0]);
    }
  }
  const std::string src = Real(argv[arg]), build = Real(argv[arg + 1]);
  const std::string rootfs = src + "/tests/lab/router-ns/rootfs";
  // (the program's own path may be a link to another build: kept as it is)
  const char* other_core = std::getenv("VEXA_CORE_BINARY");
  const std::string core =
      other_core && *other_core ? fs::absolute(other_core).string() : build + "/bin/vexa-core";

  // Tests that change firewalls, routes or sysctls check that they are not
  // looking at the host's own network.
  char host_net[64] = {};
  if (::readlink("/proc/self/ns/net", host_net, sizeof host_net - 1) <= 0) Fail("readlink /proc/self/ns/net");
  ::setenv("VEXA_HOST_NETNS", host_net, 1);

  if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) Fail("unshare");
  // Nothing mounted here reaches the host.
  Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);

  pid_t init = ::fork();
  if (init < 0) Fail("fork");
  if (init == 0) {
    // The namespace ends when this program ends, however it ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail("prctl");
    Lay(rootfs, src, build, core);
    ::setenv("VEXA_ROUTER_NS", "1", 1);
    ::setenv("VEXA_BINARY_DIR", build.c_str(), 1);
    ::setenv("VEXA_SOURCE_DIR", src.c_str(), 1);
    RunAsInit(command);
  }
  // pid 1 passes an interrupt on to the command; here it is only waited out.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  int status = 0;
  while (::waitpid(init, &status, 0) < 0)
    if (errno != EINTR) Fail("wait");
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
