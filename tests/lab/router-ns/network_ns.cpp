#include "tests/lab/router-ns/network_ns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexa::lab {

namespace {

using vexa::router::platform::Context;

const std::string kStandIns = std::string(VEXA_SOURCE_DIR) + "/tests/lab/router-ns/network";

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// GTEST_SKIP returns from the function it is in; this one returns nothing.
void Skip(const std::string& why) { GTEST_SKIP() << why; }

// One nft JSON expression as short text: numbers inside bit operations in
// hex, sets in braces, prefixes as addr/len.
std::string Render(const nlohmann::json& v, bool hex = false) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (!hex) return std::to_string(v.get<long long>());
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", v.get<unsigned long long>());
    return buf;
  }
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) out += (out.empty() ? "" : ",") + Render(e, hex);
    return out;
  }
  if (!v.is_object() || v.empty()) return v.dump();
  const std::string key = v.begin().key();
  const nlohmann::json& body = v.begin().value();
  if (key == "set") return "{" + Render(body) + "}";
  if (key == "prefix") return Render(body["addr"]) + "/" + Render(body["len"]);
  if (key == "range") return Render(body[0]) + "-" + Render(body[1]);
  if (key == "meta") return body["key"].get<std::string>();
  if (key == "payload") return Render(body["protocol"]) + "." + Render(body["field"]);
  if (key == "|" || key == "&" || key == "^")
    return "(" + Render(body[0], true) + key + Render(body[1], true) + ")";
  return v.dump();
}

std::string RenderStatement(const nlohmann::json& st) {
  const std::string key = st.begin().key();
  const nlohmann::json& body = st.begin().value();
  if (key == "match") {
    std::string op = body["op"].get<std::string>();
    return Render(body["left"]) + (op == "==" ? "=" : op) + Render(body["right"]);
  }
  if (key == "mangle") return Render(body["key"]) + ":=" + Render(body["value"]);
  if (key == "tproxy") {
    std::string out = "tproxy";
    if (body.contains("family")) out += " " + Render(body["family"]);
    return out + " " + (body.contains("addr") ? Render(body["addr"]) : "") + ":" + Render(body["port"]);
  }
  if (key == "redirect") return "redirect :" + Render(body["port"]);
  if (key == "counter" || key == "accept" || key == "return" || key == "drop") return key;
  return st.dump();
}

}  // namespace

std::map<std::string, std::string> UntunedSysctls() {
  return {
      {"net.core.rmem_default", "212992"},     {"net.core.rmem_max", "212992"},
      {"net.core.wmem_default", "212992"},     {"net.core.wmem_max", "212992"},
      {"net.ipv4.udp_rmem_min", "4096"},       {"net.ipv4.udp_wmem_min", "4096"},
      {"net.core.netdev_max_backlog", "1000"}, {"net.ipv4.udp_mem", "188373\t251166\t376746"},
  };
}

void NetworkNsTest::SetUp() {
  RouterNsTest::SetUp();
  if (IsSkipped()) return;
  const char* host = std::getenv("VEXA_HOST_NETNS");
  auto own = std::filesystem::read_symlink("/proc/self/ns/net").string();
  ASSERT_TRUE(host && *host && own != host) << "not in a network namespace of its own: " << own;
  WriteFile("/etc/config/firewall", "\nconfig defaults\n\toption input 'ACCEPT'\n");
  WriteFile("/etc/mihomo/scripts/firewall_include.sh", "#!/bin/sh\n/usr/bin/vexa-core firewall include\n",
            0755);
}

bool NetworkNsTest::UseFirewall(FirewallKind kind) {
  namespace fs = std::filesystem;
  fs::create_directories("/usr/share/lab");
  fs::copy_file(kStandIns + "/firewall-includes", "/usr/share/lab/firewall-includes",
                fs::copy_options::overwrite_existing);
  const bool fw4 = kind == FirewallKind::kFw4;
  fs::copy_file(kStandIns + (fw4 ? "/fw4" : "/fw3"), fw4 ? "/usr/sbin/fw4" : "/usr/sbin/fw3",
                fs::copy_options::overwrite_existing);

  if (fw4) {
    // The rules need nftables with the tproxy and redirect expressions. One
    // transaction: the kernel takes the rule, or the whole batch fails, and
    // the probe's table never outlives it.
    const std::string probe = "/tmp/lab-probe.nft";
    WriteFile(probe,
              "add table inet lab_probe\n"
              "add chain inet lab_probe c { type filter hook prerouting priority mangle; }\n"
              "add rule inet lab_probe c meta l4proto tcp tproxy to :1 accept\n"
              "delete table inet lab_probe\n");
    auto tproxy = Run("nft", {"-f", probe});
    fs::remove(probe);
    if (!tproxy.ok()) {
      Skip("the kernel's nftables cannot take the rules (nft_tproxy): " + tproxy.output);
      return false;
    }
  } else {
    // The iptables variant lives in the namespace's own /usr: the host keeps its alternatives.
    const std::string variant = kind == FirewallKind::kFw3Legacy ? "legacy" : "nft";
    for (const char* name : {"iptables", "ip6tables", "iptables-save", "ip6tables-save"}) {
      std::string base = name;
      std::string target = base.ends_with("-save") ? base.substr(0, base.size() - 5) + "-" + variant + "-save"
                                                   : base + "-" + variant;
      fs::remove(std::string("/usr/sbin/") + name);
      fs::create_symlink(target, std::string("/usr/sbin/") + name);
    }
    auto tproxy =
        Run("sh", {"-c",
                   "for ipt in iptables ip6tables; do "
                   "$ipt -t mangle -N LAB_PROBE && "
                   "$ipt -t mangle -A LAB_PROBE -p tcp -j TPROXY --on-port 1 --tproxy-mark 0x1/0x1 && "
                   "$ipt -t nat -N LAB_PROBE && "
                   "$ipt -t nat -A LAB_PROBE -p udp -j REDIRECT --to-ports 1 || exit 1; "
                   "$ipt -t mangle -F LAB_PROBE; $ipt -t mangle -X LAB_PROBE; "
                   "$ipt -t nat -F LAB_PROBE; $ipt -t nat -X LAB_PROBE; done"});
    if (!tproxy.ok()) {
      Skip("the kernel cannot take iptables-" + variant +
           " rules (ip_tables, TPROXY, REDIRECT): " + tproxy.output);
      return false;
    }
  }
  ReloadFirewall();
  return !HasFatalFailure();
}

void NetworkNsTest::ReloadFirewall() {
  const char* program = std::filesystem::exists("/usr/sbin/fw4") ? "fw4" : "fw3";
  auto r = Run(program, {"reload"});
  ASSERT_TRUE(r.ok()) << program << " reload: " << r.output;
}

std::vector<std::string> NetworkNsTest::FirewallLog() { return Lines(kFirewallLog); }

void NetworkNsTest::AddBridge(const std::string& name) {
  auto add = Run("ip", {"link", "add", name, "type", "bridge"});
  ASSERT_TRUE(add.ok()) << add.output;
  // The kernel finishes the bridge's IPv6 link-local address (and adds its
  // local route) once duplicate address detection ends, a second or two after
  // the link comes up: a test comparing the routes before and after an
  // operation would see that as a change. Without the detection (a bridge
  // with no ports has no neighbour to ask) the address settles at once;
  // wait until it has.
  const std::string dad = "/proc/sys/net/ipv6/conf/" + name + "/accept_dad";
  if (std::ofstream out(dad); out) {
    out << "0\n";
    ASSERT_TRUE(out.flush()) << dad;
  }
  auto up = Run("ip", {"link", "set", name, "up"});
  ASSERT_TRUE(up.ok()) << up.output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // /proc/net/if_inet6: "ADDRESS IFINDEX PREFIXLEN SCOPE FLAGS NAME", flags in hex
    bool tentative = false;
    for (const auto& line : Lines("/proc/net/if_inet6")) {
      std::istringstream in(line);
      std::string address, index, prefix, scope, flags, device;
      in >> address >> index >> prefix >> scope >> flags >> device;
      if (device == name && (std::stoul(flags, nullptr, 16) & 0x40 /* IFA_F_TENTATIVE */) != 0) tentative = true;
    }
    if (!tentative) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << name << "'s IPv6 address stayed tentative for 10 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void NetworkNsTest::AddTun(const std::string& name) {
  auto add = Run("ip", {"tuntap", "add", "dev", name, "mode", "tun"});
  ASSERT_TRUE(add.ok()) << add.output;
}

void NetworkNsTest::SetUbus(const std::string& object, const std::string& method,
                            const nlohmann::json& reply) {
  WriteFile("/usr/share/lab/ubus/" + object + "." + method + ".json", reply.dump(1, '\t') + "\n");
}

void NetworkNsTest::SetLanDevice(const std::string& device) {
  SetUbus("network.interface.lan", "status",
          {{"up", true}, {"l3_device", device}, {"device", device}, {"proto", "static"}});
}

nlohmann::json NetworkNsTest::NftJson(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-j"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = runner_.Output(Context::Background(), "nft", all);
  if (!r.ok()) return nullptr;
  return nlohmann::json::parse(r.output);
}

nlohmann::json NetworkNsTest::IpJson(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-j"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = runner_.Output(Context::Background(), "ip", all);
  if (!r.ok() || r.output.empty()) return nlohmann::json::array();
  return nlohmann::json::parse(r.output);
}

std::string NetworkNsTest::Output(const std::string& program, const std::vector<std::string>& args) {
  auto r = Run(program, args);
  EXPECT_TRUE(r.ok()) << program << " " << Joined(args) << ": " << r.output;
  return r.output;
}

void NetworkNsTest::FailUciWhen(const std::string& pattern) {
  std::string real = std::string(VEXA_BINARY_DIR) + "/lab/shims/uci/sbin/uci";
  std::string escaped;  // a case pattern is one word: its blanks are escaped
  for (char c : pattern) escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
  std::filesystem::remove("/usr/sbin/uci");
  WriteFile("/usr/sbin/uci",
            "#!/bin/sh\ncase \"$*\" in\n" + escaped + ") echo 'uci: I/O error' >&2; exit 1 ;;\nesac\nexec " +
                real + " \"$@\"\n",
            0755);
}

namespace {
constexpr const char* kUciArm = "/tmp/lab-uci.arm";
constexpr const char* kUciTaken = "/tmp/lab-uci.taken";
constexpr const char* kUciPaused = "/tmp/lab-uci.paused";
constexpr const char* kUciRelease = "/tmp/lab-uci.release";
}  // namespace

void NetworkNsTest::InterceptUci(const std::string& pause) {
  std::string real = std::string(VEXA_BINARY_DIR) + "/lab/shims/uci/sbin/uci";
  std::string escaped;  // a case pattern is one word: its blanks are escaped
  for (char c : pause) escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
  std::string script = "#!/bin/sh\necho \"$*\" >>" + std::string(kUciLog) + "\n";
  if (!pause.empty()) {
    // Only the run that takes the arm pauses. It blocks on the release FIFO
    // until ReleaseUci opens it for writing (at most 60 s): no polling, so a
    // paused run costs nothing while the test interleaves its second program.
    script += "case \"$*\" in\n" + escaped + ")\n  if mv " + kUciArm + " " + kUciTaken +
              " 2>/dev/null; then\n    echo $$ >" + kUciPaused + "\n    timeout 60 cat " + kUciRelease +
              " >/dev/null\n  fi ;;\nesac\n";
  }
  script += "exec " + real + " \"$@\"\n";
  std::filesystem::remove("/usr/sbin/uci");
  WriteFile("/usr/sbin/uci", script, 0755);
}

void NetworkNsTest::InterceptNft() {
  const std::string real = "/usr/sbin/nft.lab-real";
  if (!std::filesystem::exists(real)) std::filesystem::rename("/usr/sbin/nft", real);
  WriteFile("/usr/sbin/nft",
            "#!/bin/sh\necho \"$*\" >>" + std::string(kNftLog) + "\nexec " + real + " \"$@\"\n", 0755);
}

void NetworkNsTest::ArmUciPause() {
  for (const char* f : {kUciTaken, kUciPaused, kUciRelease}) std::filesystem::remove(f);
  ASSERT_EQ(::mkfifo(kUciRelease, 0600), 0) << kUciRelease << ": " << std::strerror(errno);
  WriteFile(kUciArm, "");
}

pid_t NetworkNsTest::WaitUciPaused() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(kUciPaused) || ReadFile(kUciPaused).empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no uci run reached the pause within 60 s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<pid_t>(std::stol(ReadFile(kUciPaused)));
}

void NetworkNsTest::ReleaseUci() {
  // The paused run goes on when its reader of the FIFO sees the end of it. The
  // reader may still be on its way to the FIFO: wait for it while the paused
  // run lives (a run killed before it got there leaves nothing to release).
  const std::string paused = ReadFile(kUciPaused);
  if (paused.empty()) return;
  const pid_t pid = static_cast<pid_t>(std::stol(paused));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int fd = ::open(kUciRelease, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (errno != ENXIO || ::kill(pid, 0) != 0) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the paused uci " << pid << " never waited on " << kUciRelease << " within 60 s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void NetworkNsTest::MountFull(const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto r = Run("sh", {"-c", "mount -t tmpfs -o size=16k labfull '" + dir +
                                "' && "
                                "cat /dev/zero > '" +
                                dir +
                                "/.fill' 2>/dev/null; "
                                "test -s '" +
                                dir + "/.fill'"});
  ASSERT_TRUE(r.ok()) << "full file system at " << dir << ": " << r.output;
}

std::vector<std::string> NetworkNsTest::NftRules(const std::string& chain) {
  std::vector<std::string> rules;
  auto listed = NftJson({"list", "chain", "inet", "fw4", chain});
  if (listed.is_null()) return rules;
  for (const auto& item : listed["nftables"]) {
    if (!item.contains("rule")) continue;
    std::string line;
    for (const auto& st : item["rule"]["expr"]) line += (line.empty() ? "" : " ") + RenderStatement(st);
    if (item["rule"].contains("comment")) line += " comment=" + item["rule"]["comment"].get<std::string>();
    rules.push_back(line);
  }
  return rules;
}

namespace {

// /proc/sys's file of a key: net.core.rmem_max is net/core/rmem_max.
std::string SysctlPath(const std::string& key) {
  std::string path = "/proc/sys/";
  for (char c : key) path += c == '.' ? '/' : c;
  return path;
}

}  // namespace

void NetworkNsTest::UseFileSysctl(const std::map<std::string, std::string>& values) {
  namespace fs = std::filesystem;
  // The folders of the tuned keys become plain files in this namespace's own
  // mounts: what else they hold is copied (its subfolders put back as they
  // are), the keys get the test's values, and the kernel's settings, the
  // host's above all, are never read or written through them.
  for (const char* dir : {"net/core", "net/ipv4"}) {
    const std::string proc = std::string("/proc/sys/") + dir;
    const std::string kept = std::string("/tmp/lab-sysctl-") + (dir + 4);
    fs::create_directories(kept);
    ASSERT_EQ(::mount(proc.c_str(), kept.c_str(), nullptr, MS_BIND, nullptr), 0) << proc << ": " << std::strerror(errno);
    ASSERT_EQ(::mount("lab-sysctl", proc.c_str(), "tmpfs", 0, "mode=0755"), 0) << proc << ": " << std::strerror(errno);
    for (const auto& entry : fs::directory_iterator(kept)) {
      const std::string to = proc + "/" + entry.path().filename().string();
      if (entry.is_directory()) {
        fs::create_directory(to);
        ASSERT_EQ(::mount(entry.path().c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << to;
      } else if (std::ifstream in(entry.path()); in) {
        std::ostringstream text;
        text << in.rdbuf();
        WriteFile(to, text.str());
      }
    }
  }
  for (const auto& tuned : UntunedSysctls()) fs::remove(SysctlPath(tuned.first));  // only the test's values
  for (const auto& [key, value] : values) WriteFile(SysctlPath(key), value + "\n");
  fs::remove("/usr/sbin/sysctl");
  fs::copy_file(kStandIns + "/sysctl", "/usr/sbin/sysctl");
}

std::string NetworkNsTest::SysctlFile(const std::string& key) {
  std::string v = ReadFile(SysctlPath(key));
  if (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

std::vector<std::string> NetworkNsTest::Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vexa::lab
