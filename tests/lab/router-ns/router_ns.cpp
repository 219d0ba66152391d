#include "tests/lab/router-ns/router_ns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "router/internal/platform/files.h"

namespace vexa::lab {

namespace {

using vexa::router::platform::Context;

bool CanConnect(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool InRouterNamespace() {
  const char* v = std::getenv("VEXA_ROUTER_NS");
  return v && std::string(v) == "1";
}

void EnterRouterNamespace(int argc, char** argv) {
  if (InRouterNamespace() || ::geteuid() != 0) return;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string enter = std::string(VEXA_SOURCE_DIR) + "/tests/lab/router-ns/enter";
  std::vector<std::string> args = {enter, "--build", VEXA_BINARY_DIR, "--", self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execv(enter.c_str(), cargs.data());
  std::fprintf(stderr, "router-ns: exec %s: %s\n", enter.c_str(), std::strerror(errno));
  std::exit(2);
}

void RouterNsTest::SetUp() {
  if (!InRouterNamespace()) GTEST_SKIP() << "needs root: runs in a router namespace of its own";
  StopKernel();
  std::error_code ec;
  std::filesystem::remove_all("/tmp/.uci", ec);
  std::filesystem::remove_all("/etc/mihomo", ec);
  std::filesystem::create_directories("/etc/mihomo");
  std::filesystem::remove(kKernelRequestLog, ec);
  std::filesystem::remove("/var/lock/mihomo-status.lock", ec);
  std::filesystem::remove_all("/etc/crontabs", ec);
  std::filesystem::create_directories("/etc/crontabs");
  for (const char* log : {kCronLog}) std::filesystem::remove(log, ec);
  WriteFile(kRouterConfigPath, "\nconfig mihomo 'main'\n");
  ::unsetenv("VEXA_UCI_SEED_PATH");
}

void RouterNsTest::TearDown() {
  if (InRouterNamespace()) StopKernel();
}

vexa::router::platform::CommandResult RouterNsTest::Run(const std::string& program,
                                                        const std::vector<std::string>& args) {
  return runner_.CombinedOutput(Context::Background(), program, args);
}

std::string RouterNsTest::Stored(const std::string& option) {
  auto r = runner_.Output(Context::Background(), "uci", {"-q", "get", "mihomo.main." + option});
  return r.ok() ? r.output : "";
}

void RouterNsTest::StorePlain(const std::vector<std::pair<std::string, std::string>>& options) {
  for (const auto& [k, v] : options) {
    auto r = Run("uci", {"set", "mihomo.main." + k + "=" + v});
    ASSERT_TRUE(r.ok()) << k << ": " << r.output;
  }
  auto r = Run("uci", {"commit", "mihomo"});
  ASSERT_TRUE(r.ok()) << r.output;
}

std::vector<std::string> RouterNsTest::WrittenFiles(const std::vector<std::string>& roots,
                                                    const std::vector<std::string>& skip) {
  namespace fs = std::filesystem;
  std::vector<std::string> left_out = skip;
  left_out.push_back("/var/run/.router-ns");
  left_out.push_back("/run/.router-ns");
  for (const char* host : {"VEXA_SOURCE_DIR", "VEXA_BINARY_DIR"})
    if (const char* dir = std::getenv(host); dir && *dir) left_out.push_back(fs::weakly_canonical(dir).string());
  std::vector<std::string> files;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string path = it->path().string();
      if (std::find(left_out.begin(), left_out.end(), path) != left_out.end()) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) files.push_back(path);
    }
  }
  return files;
}

std::string RouterNsTest::ReadFile(const std::string& path) {
  auto r = vexa::router::platform::ReadFile(path);
  return r ? *r : "";
}

void RouterNsTest::WriteFile(const std::string& path, const std::string& data, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto w = vexa::router::platform::WriteFileAtomic(path, data, static_cast<mode_t>(mode));
  ASSERT_TRUE(w) << path << ": " << w.error();
}

void RouterNsTest::StartKernel(const nlohmann::json& knobs, const std::string& address) {
  WriteFile("/etc/mihomo/fake-kernel.json", knobs.dump());
  auto r = Run("/etc/init.d/mihomo", {"start"});
  ASSERT_TRUE(r.ok()) << r.output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // (pidof is no early sign of failure: the detached start may not have reached exec yet)
  while (!CanConnect(address)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the kernel never listened; running: " << Run("pidof", {"mihomo"}).ok()
        << "; its log: " << ReadFile("/tmp/mihomo.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void RouterNsTest::StopKernel() {
  if (!KernelRunning()) return;
  Run("killall", {"-9", "mihomo"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (KernelRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool RouterNsTest::KernelRunning() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/PID/stat: "PID (COMM) STATE ..."; a zombie has ended already.
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.compare(open + 1, close - open - 1, "mihomo") == 0 && stat[close + 2] != 'Z') return true;
  }
  return false;
}

std::vector<std::string> RouterNsTest::KernelRequests() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(kKernelRequestLog));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vexa::lab
