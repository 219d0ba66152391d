#include "router/internal/service/profile_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "router/internal/platform/exec_runner.h"
#include "router/internal/platform/files.h"
#include "tests/router/test_dir.h"

namespace vexa::router::service {
namespace {

std::string DataPath(const std::string& name) {
  return std::string(VEXA_SOURCE_DIR) + "/tests/router/testdata/profiles/" + name;
}

std::string ReadData(const std::string& name) {
  auto r = platform::ReadFile(DataPath(name));
  EXPECT_TRUE(r) << name << ": " << r.error();
  return r ? *r : "";
}

lifecycleConfig Settings(const std::string& backend, const std::string& mode = "rule") {
  lifecycleConfig c;
  c.Mode = mode;
  c.EffectiveBackend = backend;
  c.TProxyPort = "7892";
  c.TunDevice = "tun7";
  return c;
}

TEST(ProfileSection, EntriesAreIndentedNonEmptyLines) {
  struct Case {
    const char* name;
    const char* profile;
    const char* section;
    bool want;
  } cases[] = {
      {"flow list on the key's line", "proxies: [a, b]\n", "proxies", true},
      {"empty flow list", "proxy-groups: []\nrules:\n  - MATCH,DIRECT\n", "proxy-groups", false},
      {"empty markers only", "proxies:\n  []\n  ~\n  null\n  {}\n", "proxies", false},
      {"items at column 0 close the section", "rules:\n- MATCH,DIRECT\n", "rules", false},
      {"indented items count", "rules:\n  - MATCH,DIRECT\n", "rules", true},
      {"tab-indented items count", "rules:\n\t- MATCH,DIRECT\n", "rules", true},
      {"comment at column 0 keeps it open", "proxies:\n# note\n  - {name: a}\n", "proxies", true},
      {"blank line keeps it open", "proxies:\n\n  - {name: a}\n", "proxies", true},
      {"indented comment is no entry", "proxies:\n  # none yet\nrules: []\n", "proxies", false},
      {"exact name only", "proxies-extra:\n  - a\n", "proxies", false},
      {"blanks before the colon", "proxies :\n  - a\n", "proxies", true},
      {"null value then other section", "proxies: null\nrules:\n  - a\n", "proxies", false},
      {"missing section", "rules:\n  - a\n", "proxies", false},
      {"empty profile", "", "proxies", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(topLevelYAMLSectionHasEntry(c.profile, c.section), c.want) << c.name;
}

TEST(ProfileSection, Usability) {
  EXPECT_TRUE(isUsableMihomoProfile("proxies: [a, b]\nproxy-groups:\n  - x\nrules:\n  - MATCH,x\n"));
  EXPECT_TRUE(isUsableMihomoProfile("proxy-providers:\n  p: {}\nproxy-groups:\n  - x\nrules:\n  - y\n"));
  EXPECT_FALSE(isUsableMihomoProfile("proxies: [a]\nproxy-groups: []\nrules:\n  - y\n"));
  EXPECT_FALSE(isUsableMihomoProfile("proxies: [a]\nproxy-groups:\n  - x\nrules:\n- MATCH,DIRECT\n"));
  EXPECT_FALSE(isUsableMihomoProfile("proxy-groups:\n  - x\nrules:\n  - y\n"));
  EXPECT_FALSE(isUsableMihomoProfile("<html>not a profile</html>"));
}

TEST(ProfilePatch, ReplaceOrPrepend) {
  EXPECT_EQ(replaceOrPrepend("a: 1\nmode: rule\nmode: x", "mode:", "mode: global"), "a: 1\nmode: global\nmode: x");
  // A nested match loses its indentation.
  EXPECT_EQ(replaceOrPrepend("p:\n    mode: remote\n", "mode:", "mode: rule"), "p:\nmode: rule\n");
  EXPECT_EQ(replaceOrPrepend("a: 1\n", "mode:", "mode: rule"), "mode: rule\na: 1\n");
  EXPECT_EQ(replaceOrPrepend("", "mode:", "mode: rule"), "mode: rule\n");

  EXPECT_EQ(replaceFirstMode("a:\n  mode: x\nmode: y", "mode: global"), "a:\nmode: global\nmode: y");
  EXPECT_EQ(replaceFirstMode("a: 1\n", "mode: global"), "a: 1\n");
}

TEST(ProfilePatch, EdgeCases) {
  const std::string usable_tail = "proxies: [a]\nproxy-groups:\n  - x\nrules:\n  - y";
  struct Case {
    const char* name;
    std::string profile;
    std::string backend;
    std::string want;
  } cases[] = {
      {"tun section with blank lines and comments goes whole",
       "tun:\n  enable: true\n\n  # c\n  stack: system\nmode: rule\n" + usable_tail, "tproxy",
       "tproxy-port: 7892\nmode: rule\n" + usable_tail},
      {"nested tun: line is kept",
       "mode: rule\nfoo:\n  tun:\n    x: 1\n" + usable_tail, "tproxy",
       "tproxy-port: 7892\nmode: rule\nfoo:\n  tun:\n    x: 1\n" + usable_tail},
      {"dns listen rewritten, listeners listen untouched",
       "mode: rule\ndns:\n  enable: true\n    listen: 0.0.0.0:53\nlisteners:\n  - listen: 0.0.0.0\n" + usable_tail,
       "tproxy",
       "tproxy-port: 7892\nmode: rule\ndns:\n  enable: true\n  listen: \"[::]:1053\"\nlisteners:\n  - listen: 0.0.0.0\n" +
           usable_tail},
      {"no mode line: prepended", usable_tail, "tproxy", "tproxy-port: 7892\nmode: rule\n" + usable_tail},
      {"the first mode line nested in a proxy is replaced unindented",
       "proxies:\n  - {name: a}\n    mode: x\nproxy-groups:\n  - x\nrules:\n  - y\nmode: global", "tproxy",
       "tproxy-port: 7892\nproxies:\n  - {name: a}\nmode: rule\nproxy-groups:\n  - x\nrules:\n  - y\nmode: global"},
      {"own tproxy-port replaced under tproxy", "tproxy-port: 1\nmode: x\n" + usable_tail, "tproxy",
       "tproxy-port: 7892\nmode: rule\n" + usable_tail},
      {"own tproxy-port kept under tun, TUN section last without a newline",
       "tproxy-port: 1\nmode: x\n" + usable_tail + "\n", "tun",
       "tproxy-port: 1\nmode: rule\n" + usable_tail + "\n\n" + TunSection("tun7")},
  };
  for (const auto& c : cases) {
    auto got = patchConfigContent(c.profile, Settings(c.backend));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(patchConfigContent("proxies: [a]\nrules:\n  - y\n", Settings("tproxy")));
  EXPECT_TRUE(TunSection("tun7").ends_with("    - 169.254.0.0/16"));
  std::string tun = TunSection("x");
  EXPECT_EQ(std::count(tun.begin(), tun.end(), '\n'), 12);
}

// The golden table: each profile under both backends. Set
// VEXA_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate change.
TEST(ProfilePatch, GoldenTable) {
  bool update = std::getenv("VEXA_UPDATE_GOLDEN") != nullptr;
  for (std::string name : {"subscription", "minimal", "nested-mode"}) {
    std::string in = ReadData(name + ".yaml");
    for (auto [backend, mode] : {std::pair{"tproxy", "rule"}, std::pair{"tun", "global"}}) {
      std::string golden = name + "." + backend + ".yaml";
      auto got = patchUsableConfig(in, Settings(backend, mode));
      ASSERT_TRUE(got) << golden;
      if (update) {
        ASSERT_TRUE(platform::WriteFileAtomic(DataPath(golden), *got, 0644));
        continue;
      }
      EXPECT_EQ(*got, ReadData(golden)) << golden;
    }
  }
}

// A YAML parser as an independent reader of the patched profiles: each still
// parses, and means what the patch intended.
TEST(ProfilePatch, PatchedProfilesMeanWhatTheyShould) {
  testing::TestDir dir;
  std::string in = ReadData("subscription.yaml");
  auto tproxy = patchUsableConfig(in, Settings("tproxy", "rule"));
  auto tun = patchUsableConfig(in, Settings("tun", "global"));
  ASSERT_TRUE(tproxy && tun);
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "tproxy.yaml", *tproxy, 0600));
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "tun.yaml", *tun, 0600));
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "in.yaml", in, 0600));
  const std::string script = R"(
import sys, yaml
d = sys.argv[1]
src = yaml.safe_load(open(d + "/in.yaml"))
tp = yaml.safe_load(open(d + "/tproxy.yaml"))
tn = yaml.safe_load(open(d + "/tun.yaml"))
assert "tun" not in tp, tp.get("tun")
assert tp["tproxy-port"] == 7892 and tp["mode"] == "rule"
assert tp["dns"]["listen"] == "[::]:1053"
assert tp["listeners"] == src["listeners"]
for k in ("proxies", "proxy-groups", "rules", "secret", "external-controller", "mixed-port"):
    assert tp[k] == src[k], k
assert list(tp.keys()) == [k for k in src.keys() if k != "tun"], list(tp.keys())
assert tn["mode"] == "global" and tn["tproxy-port"] == 7893
assert tn["tun"] == {"enable": True, "stack": "gvisor", "device": "tun7", "auto-route": False,
                     "auto-detect-interface": True, "strict-route": True,
                     "route-exclude-address": ["127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                               "192.168.0.0/16", "169.254.0.0/16"]}, tn["tun"]
)";
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "check.py", script, 0600));
  platform::ExecRunner runner;
  auto r = runner.CombinedOutput(platform::Context::Background(), "python3", {dir / "check.py", dir.path()});
  if (r.output.find("No module named 'yaml'") != std::string::npos) GTEST_SKIP() << "python3-yaml is not installed";
  EXPECT_TRUE(r.ok()) << r.output;
}

}  // namespace
}  // namespace vexa::router::service
