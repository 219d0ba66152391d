// Lays the router's paths over the host's file system, in the fresh mount and
// network namespaces that `enter` made (see there for what the router holds):
//
//   lay ROOTFS SOURCE BUILD CORE
//
// One static program does what would otherwise take a dozen program starts
// (mount, mkdir, ln, cp, ip) for every test. Any failure ends it with a
// message and status 1, before the command under test starts.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOTFS SOURCE BUILD CORE\n", argv[0]);
    return 2;
  }
  const std::string rootfs = argv[1], src = argv[2], build = argv[3], core = argv[4];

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
  return 0;
}
