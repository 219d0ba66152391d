/*
 * Drives the lab's router script and holds one running router per Router object. start() runs the
 * script and builds the object from the words it prints and from the router.env record beside the
 * root. Commands and file access enter the namespaces of the router's init process, whose pid is
 * read again from that record each time because a reboot changes it. The id marks ownership: while
 * it is set, stop() or the destructor shuts the router down. The SSH and scp helpers go through
 * the network instead, as a real client would.
 */
#include "tests/lab/lab_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexa::lab {

bool running_as_root() { return geteuid() == 0; }

std::string router_script() {
  // A variable that is set but empty counts as unset; the path compiled in is then used.
  const char* src = std::getenv("VEXA_SOURCE_DIR");
  return std::string(src && *src ? src : VEXA_SOURCE_DIR) + "/tests/lab/router";
}

static std::string build_dir() {
  const char* bin = std::getenv("VEXA_BINARY_DIR");
  return bin && *bin ? bin : VEXA_BINARY_DIR;
}

Router Router::start(const RouterOptions& options) {
  std::vector<std::string> argv = {router_script(), "start", "--flavour", options.flavour,
                                   "--port", std::to_string(options.port),
                                   "--owner", std::to_string(getpid()), "--build", build_dir()};
  if (!options.scp) argv.push_back("--no-scp");
  for (const auto& p : options.packages) {
    argv.push_back("--package");
    argv.push_back(p);
  }
  std::string input;
  // An empty password takes precedence here: with both options set, the script gets no password on
  // stdin.
  if (options.empty_password) {
    argv.push_back("--empty-password");
  } else if (options.password) {
    // Read from stdin, so the password never shows in a process list.
    argv.push_back("--password-stdin");
    input = *options.password + "\n";
  }
  ProcessResult res = run_process(argv, input);
  if (res.status != 0)
    throw std::runtime_error("lab router did not start (exit " + std::to_string(res.status) + "): " + res.err + res.out);

  Router r;
  // The script prints blank-separated key=value words. Each is split at its first '=', and words
  // without one or with an unknown key are skipped, so the script may print more. Example:
  // "port=22" sets port_ to 22.
  std::istringstream words(res.out);
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "host") r.host_ = value;
    else if (key == "port") r.port_ = static_cast<uint16_t>(std::stoi(value));
    else if (key == "id") r.id_ = value;
    else if (key == "root") r.root_ = value;
  }
  // The router's record holds the password whole (it may hold blanks) and its init.
  std::ifstream env(r.root_ + "/../router.env");
  for (std::string line; std::getline(env, line);) {
    // rfind(prefix, 0) == 0 tests for a prefix. The 9 characters of "password=" are cut and the
    // rest of the line is kept, blanks included.
    if (line.rfind("password=", 0) == 0) r.password_ = line.substr(9);
    if (line.rfind("init=", 0) == 0) r.init_pid_ = line.substr(5);
  }
  if (options.password) r.password_ = *options.password;
  // Without these four values the other methods cannot reach the router. stop() ends a router
  // whose id is already known and does nothing when the id is missing.
  if (r.id_.empty() || r.host_.empty() || r.root_.empty() || r.init_pid_.empty()) {
    r.stop();
    throw std::runtime_error("lab router: unexpected start output: " + res.out);
  }
  return r;
}

Router::~Router() { stop(); }

// The new object starts with an empty id_, so the stop() inside the assignment does nothing.
Router::Router(Router&& other) noexcept { *this = std::move(other); }

// Stops the router this object held before taking over the other one. The other id is cleared
// explicitly because a moved-from string has no guaranteed value; left set, the other destructor
// would stop the router that now belongs here.
Router& Router::operator=(Router&& other) noexcept {
  if (this != &other) {
    stop();
    id_ = std::move(other.id_);
    host_ = std::move(other.host_);
    password_ = std::move(other.password_);
    root_ = std::move(other.root_);
    port_ = other.port_;
    init_pid_ = std::move(other.init_pid_);
    other.id_.clear();
  }
  return *this;
}

// Can be called repeatedly, as the first call clears id_. The script's result is ignored, so a
// failed stop goes unreported.
void Router::stop() {
  if (id_.empty()) return;
  run_process({router_script(), "stop", id_});
  id_.clear();
}

static std::string recorded_init(const std::string& root) {
  std::ifstream env(root + "/../router.env");
  for (std::string line; std::getline(env, line);)
    if (line.rfind("init=", 0) == 0) return line.substr(5);
  return "";
}

// Prefers the recorded pid to init_pid_, which start() sets and reboot() leaves as it was. The
// member is only the fallback when the record names no init.
std::string Router::init_pid() const {
  std::string init = recorded_init(root_);
  // This path can be reached only while the process has a mount namespace to enter, so it also
  // tells a live init from an ended one.
  if (!init.empty() && ::access(("/proc/" + init + "/ns/mnt").c_str(), F_OK) == 0) return init;
  // The recorded init has ended: the router is rebooting. Its SSH server can
  // answer before the reboot writes the new init to the record, so an exec
  // right after a reboot would enter a namespace that is gone. The script's
  // exec waits under the lab's lock (held by a reboot until the record is new)
  // for a running router; then the record names the live init.
  if (!id_.empty()) run_process({router_script(), "exec", id_, "--", "true"});
  init = recorded_init(root_);
  return init.empty() ? init_pid_ : init;
}

// Can be const because nothing in the object changes: id, address and root stay valid, and
// init_pid() finds the new init through the record.
void Router::reboot(bool wipe_etc, const std::string& flavour) const {
  std::vector<std::string> argv = {router_script(), "reboot", id_, wipe_etc ? "--wipe-etc" : "--keep-etc"};
  if (!flavour.empty()) {
    argv.push_back("--root");
    argv.push_back(flavour);
  }
  ProcessResult res = run_process(argv);
  if (res.status != 0)
    throw std::runtime_error("lab router did not reboot (exit " + std::to_string(res.status) + "): " + res.err + res.out);
}

ProcessResult Router::exec(const std::string& command) const {
  // A stopped or moved-from router gives the same status, 127, as a program that cannot be
  // started.
  if (id_.empty()) return {"", "lab router: not running", 127};
  // The options enter the mount, UTS and pid namespaces of init and take its root and working
  // directory. Without -n the command stays in the caller's network namespace.
  const std::string init = init_pid();
  // What `router exec` does, without a shell script or env in between: tests call
  // this often.
  return run_process({"nsenter", "-t", init, "-m", "-u", "-p", "-r", "-w", "--", "/bin/sh", "-c", command}, "",
                     {{"HOME", "/root"},
                      {"USER", "root"},
                      {"LOGNAME", "root"},
                      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                      {"SHELL", "/bin/ash"}},
                     Environment::only_given);
}

// The router's "/" as its own processes see it, mounts included.
static std::string seen_root(const std::string& init_pid, const std::string& root) {
  // The kernel resolves /proc/<pid>/root with that process's mounts. With init 42, "/etc/banner"
  // is read as /proc/42/root/etc/banner, which also shows a tmpfs that the host path does not.
  return init_pid.empty() ? root : "/proc/" + init_pid + "/root";
}

// Returns an empty string for a missing file as well as for an empty one; use exec() to tell them
// apart.
std::string Router::read_file(const std::string& path) const {
  std::ifstream in(seen_root(init_pid(), root_) + path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Router::write_file(const std::string& path, const std::string& content, mode_t mode) const {
  std::filesystem::path full = seen_root(init_pid(), root_) + path;
  std::filesystem::create_directories(full.parent_path());
  {
    // The inner block closes the file before chmod, which sets the mode exactly, whatever the
    // umask made of it at creation.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here brings out a full disk as an error; the stream's destructor would swallow it.
    if (!out.flush()) throw std::runtime_error("lab router: cannot write " + path);
  }
  ::chmod(full.c_str(), mode);
}

// The folder and size reach the shell as $0 and $1 rather than as part of the script text, so a
// path with blanks or quotes needs no escaping.
void Router::limit_space(const std::string& path, std::size_t bytes) const {
  // Inside the router: its mount namespace is private, so the mount ends with it.
  ProcessResult mounted = run_process({"nsenter", "-t", init_pid(), "-m", "-r", "--", "/bin/sh", "-c",
                                       "mkdir -p \"$0\" && mount -t tmpfs -o size=\"$1\",mode=0755 lab-limit \"$0\"",
                                       path, std::to_string(bytes)});
  if (mounted.status != 0) throw std::runtime_error("lab router: cannot limit " + path + ": " + mounted.err);
}

// Loopback connects are answered at once (accepted or refused).
static bool port_open(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // Only a completed connect counts as open; any error reads as closed.
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// lab-ssh returning is not taken as proof of the change. The port is tried every 20 ms until its
// state matches `on`, so a caller can rely on it at once.
static void set_ssh(const Router& r, bool on) {
  ProcessResult done = r.exec(on ? "lab-ssh on" : "lab-ssh off");
  if (done.status != 0) throw std::runtime_error("lab router: lab-ssh failed: " + done.err);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port_open(r.host(), r.port()) != on) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(std::string("lab router: SSH port still ") + (on ? "closed" : "open") + " after 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Router::refuse_ssh() const { set_ssh(*this, false); }
void Router::restore_ssh() const { set_ssh(*this, true); }

// dbclient takes the password from DROPBEAR_PASSWORD, which keeps it out of the argument list and
// needs no terminal.
ProcessResult ssh_exec(const Router& router, const std::string& password, const std::string& command,
                       const std::string& input) {
  return run_process({"dbclient", "-y", "-y", "-p", std::to_string(router.port()), "root@" + router.host(), command},
                     input, {{"DROPBEAR_PASSWORD", password}});
}

::testing::AssertionResult answers_after_reboot(const Router& r, const std::string& command,
                                                const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::string last;
  // The whole output must match, newline included. A failed connection leaves `last` empty and is
  // simply tried again, so `expected` should be text that neither a failed connection nor the
  // router before its reboot would give.
  while (std::chrono::steady_clock::now() < deadline) {
    last = ssh_exec(r, r.password(), command).out;
    if (last == expected) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::testing::AssertionFailure() << "3 minutes waiting for `" << command << "` to print \"" << expected
                                       << "\" after a reboot; last printed \"" << last << "\"";
}

// sshpass -e takes the password from SSHPASS. The null known-hosts file keeps a key stored for the
// same address from blocking the login, and public keys are switched off so that the given
// password is what gets used.
ProcessResult scp_upload(const Router& router, const std::string& password, const std::string& local,
                         const std::string& remote) {
  return run_process({"sshpass", "-e", "scp", "-O", "-q", "-P", std::to_string(router.port()), "-o",
                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                      "PubkeyAuthentication=no", local, "root@" + router.host() + ":" + remote},
                     "", {{"SSHPASS", password}});
}

}  // namespace vexa::lab
