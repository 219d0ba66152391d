// The real vexa-core daemon in a router namespace, driven with curl over its
// unix socket: routes and reply bytes, the socket file's safety, cancellation
// when a client hangs up (not when it only half-closes), the shutdown on SIGTERM, the header limit, the
// kernel started from a request, the diagnostic download, operations that
// never wait for each other's threads, requests that once ended it, and its
// bounds on connections and memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "router/internal/platform/json_reader.h"
#include "router/internal/service/step_lock.h"
#include "tests/lab/net/http_peers.h"
#include "tests/lab/router-ns/router_ns.h"
#include "tests/router/core_process.h"
#include "tests/router/http_reply.h"
#include "tests/router/send_all.h"

extern char** environ;

namespace vexa::router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::kSocket;
using testing::kCore;
constexpr const char* kAudit = "/tmp/mihomo-api-audit.log";

// A program running in the background, its output in files.
struct Proc {
  pid_t pid = -1;
  std::string out, err;
  int status = -1;  // exit status once waited for; 128+N for signal N
};

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

using Http = testing::HttpReply;

class DaemonLabTest : public lab::RouterNsTest {
 protected:
  void TearDown() override {
    for (auto& p : procs_)
      if (p.status < 0 && p.pid > 0) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, nullptr, 0);
      }
    // Sanitizer reports of a daemon end up on its standard error.
    for (auto& p : daemons_) {
      std::string err = ReadFile(p.err);
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    lab::RouterNsTest::TearDown();
  }

  Proc& Spawn(const std::vector<std::string>& args, mode_t mask = 022) {
    Proc p;
    std::string base = "/tmp/proc" + std::to_string(procs_.size());
    p.out = base + ".out";
    p.err = base + ".err";
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    mode_t old = ::umask(mask);
    int r = posix_spawnp(&p.pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::umask(old);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(r, 0) << args[0];
    procs_.push_back(p);
    return procs_.back();
  }

  // The exit status, waiting at most `limit`; -1 when the program still runs.
  int Wait(Proc& p, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (p.status < 0) {
      int st = 0;
      pid_t r = ::waitpid(p.pid, &st, WNOHANG);
      if (r == p.pid) p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else if (Clock::now() >= deadline) return -1;
      else std::this_thread::sleep_for(5ms);
    }
    return p.status;
  }

  // Starts a daemon and waits until its own socket takes connections (one
  // already at the path belongs to another daemon).
  Proc& StartDaemon(const std::string& path = kSocket, mode_t mask = 022) {
    struct stat before{};
    bool had = ::lstat(path.c_str(), &before) == 0;
    std::vector<std::string> args = {kCore, "daemon"};
    if (path != kSocket) args.insert(args.end(), {"--socket", path});
    Proc& p = Spawn(args, mask);
    daemons_.push_back(p);
    auto deadline = Clock::now() + 20s;
    for (;;) {
      struct stat now{};
      bool ours = ::lstat(path.c_str(), &now) == 0 && (!had || now.st_ino != before.st_ino);
      int fd = ours ? Connect(path) : -1;
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (Wait(p, 0ms) >= 0 || Clock::now() >= deadline) {
        ADD_FAILURE() << "the daemon never listened on " << path << "; it said: " << ReadFile(p.err);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return p;
  }

  // curl against the daemon; the reply's bytes exactly as they came.
  Http Curl(std::vector<std::string> args, const std::string& socket = kSocket) {
    std::string file = "/tmp/curl.reply";
    std::filesystem::remove(file);
    std::vector<std::string> all = {"-sS", "-i", "-o", file, "--unix-socket", socket};
    all.insert(all.end(), args.begin(), args.end());
    auto r = Run("curl", all);
    EXPECT_TRUE(r.ok()) << r.output;
    return testing::ParseHttpReply(ReadFile(file));
  }

  std::vector<std::string> AuditLines() {
    std::vector<std::string> lines;
    std::string log = ReadFile(kAudit);
    for (size_t at = 0; at < log.size();) {
      size_t nl = log.find('\n', at);
      std::string line = log.substr(at, nl - at);
      lines.push_back(line.substr(line.find(" audit ") + 1));  // without the time
      at = nl == std::string::npos ? log.size() : nl + 1;
    }
    return lines;
  }

  // Status can switch on (a plan is stored), and the kernel's init script
  // does `script` instead of starting it.
  void PrepareSwitchOn(const std::string& script) {
    StorePlain({{"plan_id", "7"}, {"sub_url", "https://sub.example/x"}});
    WriteFile("/etc/init.d/mihomo", "#!/bin/sh\n" + script + "\n", 0755);
  }
  // An init script that leaves its pid in `pid_file` and sleeps 30 s.
  void HangingInitScript(const std::string& path, const std::string& pid_file) {
    WriteFile(path, "#!/bin/sh\necho $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file + "\nexec sleep 30\n",
              0755);
  }
  // curl asking Status to switch on, in the background; returns once the
  // init script has left `marker`, however long the loaded machine took.
  Proc& SwitchOnUntil(const std::string& marker) {
    return RequestUntil({"-X", "POST", "-d", R"({"switch":"on"})", "http://unix/status"}, marker);
  }
  Proc& RequestUntil(const std::vector<std::string>& args, const std::string& marker) {
    std::vector<std::string> argv = {"curl", "-sS", "--unix-socket", kSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc& curl = Spawn(argv);
    auto deadline = Clock::now() + 20s;
    while (!std::filesystem::exists(marker) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the request never reached the init script";
    return curl;
  }

  // Waits until a daemon started some other way listens on the default path.
  void WaitListening() {
    auto deadline = Clock::now() + 20s;
    int fd;
    while ((fd = Connect(kSocket)) < 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(fd, 0) << "the daemon never listened";
    ::close(fd);
  }
  // The daemon's threads now.
  static int Threads(pid_t pid) {
    auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task");
    return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
  }
  // Waits until the daemon has no more than `idle` threads, that is until
  // every operation it ran has ended (their threads end 2 s after).
  void WaitIdle(pid_t pid, int idle, std::chrono::seconds bound = 60s) {
    auto deadline = Clock::now() + bound;
    while (Threads(pid) > idle && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_LE(Threads(pid), idle) << "the daemon's operations never ended";
  }
  // Waits until the audit log holds `count` lines of `operation` (the line
  // is written as the operation starts).
  void WaitAudited(const std::string& operation, size_t count) {
    auto deadline = Clock::now() + 30s;
    auto audited = [&] {
      size_t n = 0;
      for (const auto& line : AuditLines()) n += line.ends_with(" operation=" + operation) ? 1 : 0;
      return n;
    };
    while (audited() < count && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(audited(), count) << "requests of " << operation << " that reached their operation";
  }
  // What a request could change on the router: the settings, cron's table,
  // the tuning files, DNS's settings and the firewall.
  std::string RouterState() {
    std::string state = Run("uci", {"show", "mihomo"}).output;
    for (const char* file : {"/etc/crontabs/root", "/etc/config/dhcp", "/etc/mihomo/state/net_tune.sysctl.backup",
                             "/etc/mihomo/state/net_tune.applied"})
      state += std::string("\n== ") + file + "\n" + (std::filesystem::exists(file) ? ReadFile(file) : "<none>");
    return state + "\n== nft\n" + Run("nft", {"list", "ruleset"}).output;
  }

  std::deque<Proc> procs_;
  std::vector<Proc> daemons_;
};

// Raises this process's descriptor limit to its hard one (the tests hold
// thousands of connections).
void RaiseOwnDescriptorLimit() {
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  nofile.rlim_cur = nofile.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
}

const std::string kEndpoints =
    "{\n  \"endpoints\": [\n    \"/config\",\n    \"/dev\",\n    \"/login\",\n    \"/services\",\n    \"/plan\",\n"
    "    \"/logout\",\n    \"/status\",\n    \"/proxies\",\n    \"/restore\",\n    \"/settings\",\n    \"/diag\",\n"
    "    \"/diag_download\",\n    \"/healthz\"\n  ],\n  \"ok\": true\n}";

// A kernel controller whose reply nests objects or arrays far past what the
// router reads (100,000 deep once overflowed the stack of `api proxies` and of
// the daemon), or one level past the bound: both answer as for any controller
// failure, from the (empty) cache, and the daemon goes on answering. At the
// bound the same reply is read.
TEST_F(DaemonLabTest, ADeeplyNestedControllerReplyEndsNeitherTheCommandNorTheDaemon) {
  auto nested = [](int depth, bool objects) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    return out + std::string(static_cast<size_t>(depth), objects ? '}' : ']');
  };
  // The selector group three levels down: reply, `proxies`, the group.
  auto group = [&](int depth) {
    return R"({"proxies":{"Proxies":{"now":"JP","all":["JP"],"x":)" + nested(depth - 3, true) + "}}}";
  };
  const std::string failed = "{\n  \"ok\": false,\n  \"message\": \"no_proxies\"\n}";
  const std::string read = "{\n  \"ok\": true,\n  \"now\": \"JP\",\n  \"options\": [\n    \"JP\"\n  ]\n}";
  struct Case {
    const char* name;
    std::string body;
    std::string reply;  // the daemon's; the command line's ends with a newline
  } cases[] = {
      {"objects 100000 deep", R"({"proxies":)" + nested(100000, true) + "}", failed},
      {"arrays 100000 deep", R"({"proxies":{"Proxies":{"all":)" + nested(100000, false) + "}}}", failed},
      {"one past the bound", group(platform::kMaxJsonDepth + 1), failed},
      {"at the bound", group(platform::kMaxJsonDepth), read},  // last: it fills the cache
  };
  std::string body;
  std::mutex mu;
  lab::HttpPeer controller({}, [&](const lab::PeerRequest&) {
    std::lock_guard lock(mu);
    lab::PeerReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
  });
  StorePlain({{"enabled", "1"}, {"api_addr", "127.0.0.1:" + std::to_string(controller.port())}});
  Proc& daemon = StartDaemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      body = c.body;
    }
    auto cli = testing::RunProgram(kCore, {"api", "proxies"}, "/dev/null", 60s);
    EXPECT_EQ(cli.exit_code, 0) << cli.err;
    EXPECT_EQ(cli.out, c.reply + "\n");
    auto reply = Curl({"http://unix/proxies"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);
    EXPECT_EQ(Wait(daemon, 0ms), -1) << "the daemon ended";
  }
}

TEST_F(DaemonLabTest, RoutesMethodsAndReplyBytes) {
  StartDaemon();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string header, value, body;
  } cases[] = {
      {{"-X", "GET", "http://unix/login"}, 405, "Allow", "POST", "Method Not Allowed\n"},
      {{"-X", "PUT", "http://unix/status"}, 405, "Allow", "POST, GET", "Method Not Allowed\n"},
      {{"-X", "get", "http://unix/config"}, 405, "Allow", "GET, POST", "Method Not Allowed\n"},
      {{"http://unix/nothing-here"}, 200, "Content-Type", "application/json", kEndpoints},
      {{"-X", "DELETE", "http://unix/"}, 200, "Content-Length", std::to_string(kEndpoints.size()), kEndpoints},
      {{"http://unix/config/"}, 200, "Connection", "close", kEndpoints},
      {{"--path-as-is", "http://unix//config?a=1&b=%20"}, 301, "Location", "/config?a=1&b=%20", ""},
      {{"-I", "http://unix/healthz"}, 200, "Content-Length", "16", ""},
      {{"http://unix/healthz"}, 200, "Content-Length", "16", "{\n  \"ok\": true\n}"},
      {{"http://unix/diag_download?id=..%2Fetc%2Fshadow"}, 404, "X-Content-Type-Options", "nosniff", "Not Found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Curl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(c.header), c.value);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(ReadFile(kAudit), "");  // refused, listed, redirected, health and downloads: no audit line

  // A record's reply is the command line's output of the same record, less
  // its final newline.
  auto config = Curl({"-X", "POST", "-H", "X-VEXA-Source:  luci ", "http://unix/config"});
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("Content-Type"), "application/json");
  EXPECT_EQ(config.header("Content-Length"), std::to_string(config.body.size()));
  EXPECT_EQ(config.header("Connection"), "close");
  auto printed = Run(kCore, {"api", "config"});
  ASSERT_TRUE(printed.ok());
  EXPECT_EQ(config.body, printed.output);  // the runner trims the printed newline
  EXPECT_FALSE(config.body.ends_with("\n"));

  // Query and body decoding, seen in what Status stores (the kernel is off).
  Curl({"http://unix/status?region=US+West&region=Japan"});
  EXPECT_EQ(Stored("region"), "US West");
  Curl({"http://unix/status?region=%20Hong%20Kong%20"});
  EXPECT_EQ(Stored("region"), "Hong Kong");
  Curl({"-X", "POST", "-d", R"({"REGION":"Japan","unknown":[1]})", "http://unix/status"});
  EXPECT_EQ(Stored("region"), "Japan");
  Curl({"-X", "POST", "-d", R"({"region":"Broken")", "http://unix/status"});  // not JSON: the empty request
  EXPECT_EQ(Stored("region"), "Japan");

  EXPECT_EQ(AuditLines(), (std::vector<std::string>{
                              "audit source=luci operation=config",
                              "audit source=binary operation=config",
                              "audit source=daemon operation=status",
                              "audit source=daemon operation=status",
                              "audit source=daemon operation=status",
                              "audit source=daemon operation=status",
                          }));
}

TEST_F(DaemonLabTest, SocketFileSafety) {
  // A settings file at the path: exit 1, the file untouched.
  std::string settings = ReadFile(lab::kRouterConfigPath);
  struct stat before, after;
  ASSERT_EQ(::stat(lab::kRouterConfigPath, &before), 0);
  Proc& refused = Spawn({kCore, "daemon", "--socket", lab::kRouterConfigPath});
  EXPECT_EQ(Wait(refused, 10s), 1);
  EXPECT_EQ(ReadFile(refused.err), std::string("listen unix ") + lab::kRouterConfigPath + ": not a socket\n");
  ASSERT_EQ(::stat(lab::kRouterConfigPath, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(lab::kRouterConfigPath), settings);

  // A stale socket (nobody listens) is replaced; a new folder is made 0755 and
  // the socket is 0600 whatever the umask.
  const std::string path = "/var/run/sub/dir/d.sock";
  std::filesystem::create_directories("/var/run/sub/dir");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Proc& a = StartDaemon(path, 0);
  EXPECT_EQ(Curl({"http://unix/healthz"}, path).status, 200);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Proc& fresh = StartDaemon("/var/run/new/d.sock", 0);
  ASSERT_EQ(::stat("/var/run/new", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::kill(fresh.pid, SIGTERM);
  EXPECT_EQ(Wait(fresh, 10s), 0);

  // Daemon B takes the path over from A; A's shutdown leaves B's socket.
  Proc& b = StartDaemon(path);
  ::kill(a.pid, SIGTERM);
  EXPECT_EQ(Wait(a, 10s), 0);
  EXPECT_EQ(Curl({"http://unix/healthz"}, path).status, 200);
  ::kill(b.pid, SIGTERM);
  EXPECT_EQ(Wait(b, 10s), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(DaemonLabTest, AClientThatGivesUpEndsTheOperationsChild) {
  // The cron action restarts cron through its init script, which hangs here.
  HangingInitScript("/etc/init.d/cron", "/tmp/cron.pid");
  StartDaemon();
  // The client gives up (as curl --max-time does) once its action runs the init script.
  Proc& curl = RequestUntil({"-X", "POST", "http://unix/lifecycle/cron"}, "/tmp/cron.pid");
  pid_t child = static_cast<pid_t>(std::stol("0" + ReadFile("/tmp/cron.pid")));
  ASSERT_GT(child, 0) << "the init script never ran";
  ::kill(curl.pid, SIGKILL);
  auto gave_up = Clock::now();
  Wait(curl, 10s);
  // Well under the script's 30 s; about 10 ms on a quiet machine.
  while (Alive(child) && Clock::now() - gave_up < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Alive(child)) << "the sleeping init script outlived its request";
  std::cout << "init script ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gave_up).count()
            << " ms after its client hung up\n";
  EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);
}

// A client that shuts down its writing side after a whole request (as
// `nc -N` does) has not gone: fifteen in a row each read their reply, and
// each request ran (cron restarted once per request).
TEST_F(DaemonLabTest, AClientThatHalfClosesAfterItsRequestGetsItsReply) {
  StartDaemon();
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    int fd = Connect(kSocket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "POST /lifecycle/cron HTTP/1.1\r\nHost: unix\r\n\r\n"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    std::string reply;
    char buf[4096];
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 20000) > 0;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Http r = testing::ParseHttpReply(reply);
    EXPECT_EQ(r.status, 200) << reply;
    EXPECT_EQ(r.body, "{\n  \"ok\": true\n}");
  }
  std::string restarts;
  for (int i = 0; i < 15; ++i) restarts += "restart\n";
  EXPECT_EQ(ReadFile(lab::kCronLog), restarts);
}

TEST_F(DaemonLabTest, TheCommandLineGivesUpOnAHungActionAndTheDaemonEndsIt) {
  HangingInitScript("/etc/init.d/cron", "/tmp/cron.pid");
  StartDaemon();
  auto start = Clock::now();
  Proc& cli = Spawn({kCore, "lifecycle", "cron"});
  EXPECT_EQ(Wait(cli, 40s), 1);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 14500ms);  // its 15 s limit, not the script's 30 s
  EXPECT_LT(took, 29s);
  EXPECT_NE(ReadFile(cli.err).find("context deadline exceeded"), std::string::npos) << ReadFile(cli.err);
  EXPECT_EQ(ReadFile(cli.out), "");  // no in-process run after a timeout
  pid_t child = static_cast<pid_t>(std::stol("0" + ReadFile("/tmp/cron.pid")));
  ASSERT_GT(child, 0) << "the action never reached the init script";
  auto gave_up = Clock::now();
  while (Alive(child) && Clock::now() - gave_up < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Alive(child)) << "the hung init script outlived the command line";
  EXPECT_NE(ReadFile(kAudit).find("audit source=binary-client operation=lifecycle_cron\n"), std::string::npos);
}

TEST_F(DaemonLabTest, SigtermLetsAShortRequestFinish) {
  PrepareSwitchOn("touch /tmp/init.ran\nsleep 1\nexit 1");
  Proc& d = StartDaemon();
  Proc& curl = SwitchOnUntil("/tmp/init.ran");
  ::kill(d.pid, SIGTERM);
  EXPECT_EQ(Wait(curl, 10s), 0);
  EXPECT_EQ(ReadFile(curl.out), "{\n  \"ok\": false,\n  \"message\": \"start_failed\"\n}");
  EXPECT_EQ(Wait(d, 10s), 0);
  EXPECT_FALSE(std::filesystem::exists(kSocket));
}

TEST_F(DaemonLabTest, SigtermAbandonsALongRequestAfterFiveSeconds) {
  PrepareSwitchOn("touch /tmp/init.ran");  // no kernel: Status waits 30 s for its controller
  Proc& d = StartDaemon();
  Proc& curl = SwitchOnUntil("/tmp/init.ran");
  auto start = Clock::now();
  ::kill(d.pid, SIGTERM);
  EXPECT_EQ(Wait(d, 15s), 0);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 15s);  // about 5.0 s; the request itself would take 30 s
  EXPECT_FALSE(std::filesystem::exists(kSocket));
  EXPECT_EQ(Wait(curl, 10s), 52);  // empty reply: the connection ended with the daemon
}

TEST_F(DaemonLabTest, ASilentConnectionIsClosedAfterTenSeconds) {
  StartDaemon();
  int fd = Connect(kSocket);
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);  // served meanwhile
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "still open after 20 s";
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);  // closed without a reply
  auto took = Clock::now() - start;
  EXPECT_GE(took, 9500ms);  // about 10 s
  ::close(fd);
}

TEST_F(DaemonLabTest, AKernelStartedFromARequestHoldsNoDaemonDescriptor) {
  StorePlain({{"plan_id", "7"}, {"sub_url", "https://sub.example/x"}, {"api_secret", "s3cr3t"}});
  WriteFile("/etc/mihomo/config.yaml",
            "mode: rule\nexternal-controller: 127.0.0.1:9090\nsecret: \"s3cr3t\"\n"
            "proxies:\n  - {name: Japan, type: ss, server: a.example, port: 443}\n"
            "proxy-groups:\n  - name: Proxies\n    type: select\n    proxies: [Japan]\nrules:\n  - MATCH,Proxies\n");
  Proc& d = StartDaemon();
  auto r = Curl({"-X", "POST", "-d", R"({"switch":"on"})", "http://unix/status"});
  EXPECT_EQ(r.body, "{\n  \"ok\": true,\n  \"enabled\": \"1\",\n  \"mode\": \"rule\",\n  \"region\": \"Japan\"\n}");
  auto kernel = Run("pidof", {"mihomo"});
  ASSERT_TRUE(kernel.ok()) << "no kernel runs";

  auto sockets = [](const std::string& pid) {
    std::set<std::pair<dev_t, ino_t>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
      struct stat st;
      if (::stat(e.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) out.insert({st.st_dev, st.st_ino});
    }
    return out;
  };
  auto daemon_sockets = sockets(std::to_string(d.pid));
  EXPECT_FALSE(daemon_sockets.empty());
  for (const auto& s : sockets(kernel.output)) EXPECT_FALSE(daemon_sockets.count(s)) << "the kernel holds a daemon socket";

  // With the daemon gone, nobody listens: the command line runs its action
  // in-process (its output ends with a newline) instead of waiting 15 s.
  ::kill(d.pid, SIGTERM);
  EXPECT_EQ(Wait(d, 10s), 0);
  Proc& cli = Spawn({kCore, "lifecycle", "ensure"});
  Wait(cli, 60s);
  EXPECT_TRUE(ReadFile(cli.out).ends_with("}\n")) << ReadFile(cli.out) << ReadFile(cli.err);
}

// A switch-on holds the status lock while its kernel's controller does not
// answer, and 40 status polls wait behind it. The command line's update and
// ensure still run at once, each on a thread of its own, and end well
// within the command line's 15 s. Requests whose clients leave while they
// wait (a switch-off behind the status lock, a tuning restore behind its
// step lock) never run: the router is as it was.
TEST_F(DaemonLabTest, OperationsNeverWaitBehindOthersAndALeftRequestChangesNothing) {
  lab::HttpPeer controller({}, [](const lab::PeerRequest&) {
    lab::PeerReply r;
    r.status = 503;
    return r;
  });
  StorePlain({{"api_addr", controller.HostPort()}});
  PrepareSwitchOn("touch /tmp/init.ran");
  Proc& d = StartDaemon();
  EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);  // its I/O threads have started
  const int idle = Threads(d.pid);

  Proc& switch_on = SwitchOnUntil("/tmp/init.ran");
  auto deadline = Clock::now() + 30s;
  while (controller.requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(controller.requests().empty()) << "the switch-on never reached its wait for the controller";
  std::vector<Proc*> polls;
  for (int i = 0; i < 40; ++i) polls.push_back(&Spawn({"curl", "-sS", "--unix-socket", kSocket, "http://unix/status"}));
  ASSERT_NO_FATAL_FAILURE(WaitAudited("status", 41));

  for (const char* action : {"update", "ensure"}) {
    SCOPED_TRACE(action);
    std::vector<std::string> args = {kCore, "lifecycle", action};
    if (std::string(action) == "update") args.push_back("--force");
    auto start = Clock::now();
    Proc& cli = Spawn(args);
    EXPECT_GE(Wait(cli, 30s), 0) << "the command line never ended";
    std::cout << "lifecycle " << action << " took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms beside 41 waiting status requests\n";
    EXPECT_EQ(ReadFile(cli.err).find("context deadline exceeded"), std::string::npos) << ReadFile(cli.err);
    EXPECT_TRUE(ReadFile(cli.out).starts_with("{\n  \"ok\": ")) << ReadFile(cli.out) << ReadFile(cli.err);
  }
  EXPECT_EQ(Wait(switch_on, 0ms), -1) << "the switch-on ended early: " << ReadFile(switch_on.out);

  // Requests that wait, and whose clients leave.
  const std::string before = RouterState();
  Proc& off = Spawn({"curl", "-sS", "--unix-socket", kSocket, "-d", R"({"switch":"off"})", "http://unix/status"});
  ASSERT_NO_FATAL_FAILURE(WaitAudited("status", 42));
  int tuning = ::open(service::kNetTuneLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(tuning, 0);
  ASSERT_EQ(::flock(tuning, LOCK_EX), 0);
  Proc& restore =
      Spawn({"curl", "-sS", "--unix-socket", kSocket, "-X", "POST", "http://unix/lifecycle/net-tune/off"});
  ASSERT_NO_FATAL_FAILURE(WaitAudited("lifecycle_net-tune_off", 1));
  for (Proc* p : {&off, &restore}) {
    ::kill(p->pid, SIGKILL);
    Wait(*p, 10s);
  }
  ::close(tuning);  // free: a restore still waiting would now run
  // The holder's client and the polls' leave too; once every operation
  // has ended, nothing has changed.
  ::kill(switch_on.pid, SIGKILL);
  for (Proc* p : polls) ::kill(p->pid, SIGKILL);
  WaitIdle(d.pid, idle);
  EXPECT_EQ(RouterState(), before);
  EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);
}

// 50 runtime syncs wait for a kernel controller that answers 503 (20 tries a
// second apart) and their clients give up after a second: the waits end
// with them, and the daemon's threads go with the operations rather than
// some 20 s later.
TEST_F(DaemonLabTest, WaitsForADownControllerEndWithTheirClients) {
  lab::HttpPeer controller({}, [](const lab::PeerRequest&) {
    lab::PeerReply r;
    r.status = 503;
    return r;
  });
  StorePlain({{"enabled", "1"}, {"mode", "rule"}, {"api_addr", controller.HostPort()}});
  Proc& d = StartDaemon();
  EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);  // its I/O threads have started
  const int idle = Threads(d.pid);
  std::vector<Proc*> syncs;
  for (int i = 0; i < 50; ++i)
    syncs.push_back(&Spawn({"curl", "-sS", "--max-time", "1", "--unix-socket", kSocket, "-X", "POST",
                            "http://unix/lifecycle/runtime-sync"}));
  for (Proc* p : syncs) EXPECT_EQ(Wait(*p, 30s), 28) << "curl did not give up on its own";  // 28: its time limit
  // Within its 2 s idle limit of the last operation's end, with room for a loaded machine.
  WaitIdle(d.pid, idle, 10s);
}

// Requests that once ended the daemon (the HTTP library threw on an I/O
// thread while it built the redirect's Location, or stored a long header):
// each is answered with a 4xx, and /healthz goes on answering.
TEST_F(DaemonLabTest, OneRequestNeverEndsTheDaemon) {
  Proc& d = StartDaemon();
  const std::string k70(70000, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"a 70,000-byte unclean path", {"--path-as-is", "http://unix//" + k70}, 414},
      {"an unclean path with a 70,000-byte query", {"--path-as-is", "http://unix/a/../b?" + k70}, 414},
      {"a 70,000-byte source header", {"-H", "X-VEXA-Source: " + k70, "http://unix/status"}, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(c.args).status, c.status);
    EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);
    EXPECT_EQ(Wait(d, 0ms), -1) << "the daemon ended";
  }
  EXPECT_EQ(ReadFile(kAudit), "");
}

// 3,000 clients that each send half a request line, against a daemon whose
// descriptor limit is 1,024: it keeps its connections below the limit by
// closing the longest waiting ones, so a fresh /healthz and the health check
// through the command line are answered at once rather than after the
// clients' 10 s header limit.
TEST_F(DaemonLabTest, ThousandsOfHalfSentRequestsAtADescriptorLimitOf1024) {
  RaiseOwnDescriptorLimit();
  Proc& d = Spawn({"sh", "-c", std::string("ulimit -n 1024 && exec ") + kCore + " daemon"});
  daemons_.push_back(d);
  ASSERT_NO_FATAL_FAILURE(WaitListening());
  std::vector<int> held;
  for (int i = 0; i < 3000; ++i) {
    int fd = Connect(kSocket);
    ASSERT_GE(fd, 0) << "connection " << i << " refused";
    (void)::send(fd, "GET /hea", 8, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  auto start = Clock::now();
  auto health = Curl({"--max-time", "5", "http://unix/healthz"});  // once 28 s
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(health.status, 200);
  Proc& check = Spawn({kCore, "lifecycle", "healthcheck"});
  EXPECT_GE(Wait(check, 30s), 0) << "the health check never ended";
  EXPECT_TRUE(ReadFile(check.out).starts_with("{\n  \"ok\": ")) << ReadFile(check.out) << ReadFile(check.err);
  EXPECT_FALSE(ReadFile(check.out).ends_with("\n")) << "ran in-process, not through the daemon";
  std::cout << "/healthz beside 3,000 half-sent requests: " << took << " ms\n";
  for (int fd : held) ::close(fd);
  EXPECT_EQ(Wait(d, 0ms), -1) << "the daemon ended";
}

// 200 clients each send a megabyte of a body and hold the rest back: the
// daemon keeps no more than its bound on held bytes (the longest waiting
// holders are closed to make room), and its peak memory stays within a few
// megabytes of the program's own. Run against vexa-core as it ships too.
TEST_F(DaemonLabTest, BodiesHeldBy200ClientsStayWithinBoundedMemory) {
  RaiseOwnDescriptorLimit();
  auto baseline = testing::RunProgram(kCore, {"version"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  const std::string peak_file = "/tmp/daemon.peak";
  // A sanitized build keeps what it frees aside for a while, which would
  // count every evicted body; as it ships, freed memory is reused at once.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing::ScopedEnv quarantine("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  Proc& d = Spawn({std::string(VEXA_BINARY_DIR) + "/bin/router_peak_rss", peak_file, "--", kCore, "daemon"});
  daemons_.push_back(d);
  ASSERT_NO_FATAL_FAILURE(WaitListening());

  const std::string head = "POST /status HTTP/1.1\r\nHost: unix\r\nContent-Length: 1000001\r\n\r\n";
  const std::string body(1000000, ' ');
  std::vector<int> held(200, -1);
  std::vector<std::thread> senders;
  for (int& fd : held) {
    fd = Connect(kSocket);
    ASSERT_GE(fd, 0);
    senders.emplace_back([fd, &head, &body] {
      if (testing::SendAll(fd, head)) testing::SendAll(fd, body);
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(Curl({"http://unix/healthz"}).status, 200);
  for (int fd : held) ::close(fd);
  // The daemon is the launcher's child; the launcher writes its peak once it ends.
  const std::string task = "/proc/" + std::to_string(d.pid) + "/task/" + std::to_string(d.pid) + "/children";
  const pid_t daemon = static_cast<pid_t>(std::atol(ReadFile(task).c_str()));
  ASSERT_GT(daemon, 0) << "no daemon under the launcher";
  ::kill(daemon, SIGTERM);
  EXPECT_EQ(Wait(d, 20s), 0);
  const long peak_kb = std::atol(ReadFile(peak_file).c_str());
  ASSERT_GT(peak_kb, 0);
  // The daemon's own few megabytes, the bound on held bytes (8 MiB), and
  // what reading into it costs beside; without the bound, 200 MB.
  EXPECT_LT(peak_kb, baseline.max_rss_kb + 24 * 1024);
  std::printf("peak memory: version %ld kB, daemon with 200 held 1 MB bodies %ld kB\n", baseline.max_rss_kb,
              peak_kb);
}

TEST_F(DaemonLabTest, APlantedPackDownloadsOnce) {
  std::string pack("\x1f\x8b\x08 pack bytes\0\xff", 16);
  WriteFile("/tmp/mihomo_diag_abc-1.pack", pack, 0600);
  StartDaemon();
  auto first = Curl({"http://unix/diag_download?id=%20abc-1%20"});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, pack);
  EXPECT_EQ(first.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(first.header("Content-Disposition"), "attachment; filename=\"vexa-luci-log.pack\"");
  EXPECT_EQ(Curl({"http://unix/diag_download?id=abc-1"}).status, 404);
  EXPECT_EQ(ReadFile(kAudit), "");
}

}  // namespace
}  // namespace vexa::router

VEXA_ROUTER_NS_TEST_MAIN()
