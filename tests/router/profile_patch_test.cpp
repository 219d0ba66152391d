#include "router/internal/service/profile_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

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

LifecycleConfig Settings(const std::string& backend, const std::string& mode = "rule") {
  LifecycleConfig c;
  c.mode = mode;
  c.effective_backend = backend;
  c.tproxy_port = "7892";
  c.tun_device = "tun7";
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
      {"quoted key", "'proxies':\n  - a\n", "proxies", true},
      {"after a byte order mark", "\xEF\xBB\xBFproxies:\n  - a\n", "proxies", true},
      {"blank CRLF line keeps it open", "proxies:\r\n\r\n  - a\r\n", "proxies", true},
      {"empty profile", "", "proxies", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TopLevelYAMLSectionHasEntry(c.profile, c.section), c.want) << c.name;
}

TEST(ProfileSection, Usability) {
  EXPECT_TRUE(IsUsableMihomoProfile("proxies: [a, b]\nproxy-groups:\n  - x\nrules:\n  - MATCH,x\n"));
  EXPECT_TRUE(IsUsableMihomoProfile("proxy-providers:\n  p: {}\nproxy-groups:\n  - x\nrules:\n  - y\n"));
  EXPECT_FALSE(IsUsableMihomoProfile("proxies: [a]\nproxy-groups: []\nrules:\n  - y\n"));
  EXPECT_FALSE(IsUsableMihomoProfile("proxies: [a]\nproxy-groups:\n  - x\nrules:\n- MATCH,DIRECT\n"));
  EXPECT_FALSE(IsUsableMihomoProfile("proxy-groups:\n  - x\nrules:\n  - y\n"));
  EXPECT_FALSE(IsUsableMihomoProfile("<html>not a profile</html>"));
}

TEST(ProfilePatch, ReplaceOrPrependMatchesTopLevelKeysOnly) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: 1\nmode: rule\nmode: x", "a: 1\nmode: global\nmode: x"},
      // A nested key is another key: it stays, and the top-level one is added.
      {"p:\n    mode: remote\n", "mode: global\np:\n    mode: remote\n"},
      {"p:\n  mode: remote\nmode: rule\n", "p:\n  mode: remote\nmode: global\n"},
      {"mode-x: 1\nmodes: 2\n", "mode: global\nmode-x: 1\nmodes: 2\n"},
      {"a: 1\n", "mode: global\na: 1\n"},
      {"", "mode: global\n"},
      // Quoted keys and blanks before the colon name the same key.
      {"\"mode\": rule\n", "mode: global\n"},
      {"'mode' : rule\n", "mode: global\n"},
      {"mode : rule\n", "mode: global\n"},
      // A CRLF line keeps its own end; a byte order mark stays first.
      {"a: 1\r\nmode: rule\r\nb: 2\r\n", "a: 1\r\nmode: global\r\nb: 2\r\n"},
      {"\xEF\xBB\xBFmode: rule\n", "\xEF\xBB\xBFmode: global\n"},
      {"\xEF\xBB\xBF" "a: 1\n", "\xEF\xBB\xBFmode: global\na: 1\n"},
      {"# mode: old\nmode: rule\n", "# mode: old\nmode: global\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceOrPrepend(c.text, "mode", "mode: global"), c.want) << c.text;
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
      {"a mode line nested in a proxy stays, the top-level one is replaced",
       "proxies:\n  - {name: a}\n    mode: x\nproxy-groups:\n  - x\nrules:\n  - y\nmode: global", "tproxy",
       "tproxy-port: 7892\nproxies:\n  - {name: a}\n    mode: x\nproxy-groups:\n  - x\nrules:\n  - y\nmode: rule"},
      {"blank CRLF lines stay inside the TUN and DNS sections",
       "tun:\r\n  enable: true\r\n\r\n  stack: system\r\ndns:\r\n\r\n  listen: 0.0.0.0:53\r\nmode: x\r\n" + usable_tail,
       "tproxy",
       "tproxy-port: 7892\ndns:\r\n\r\n  listen: \"[::]:1053\"\r\nmode: rule\r\n" + usable_tail},
      {"a quoted tun key after a byte order mark goes with its section",
       "\xEF\xBB\xBF'tun':\n  enable: true\n\"mode\": x\n" + usable_tail, "tproxy",
       "\xEF\xBB\xBFtproxy-port: 7892\nmode: rule\n" + usable_tail},
      {"own tproxy-port replaced under tproxy", "tproxy-port: 1\nmode: x\n" + usable_tail, "tproxy",
       "tproxy-port: 7892\nmode: rule\n" + usable_tail},
      {"own tproxy-port kept under tun, TUN section last without a newline",
       "tproxy-port: 1\nmode: x\n" + usable_tail + "\n", "tun",
       "tproxy-port: 1\nmode: rule\n" + usable_tail + "\n\n" + TunSection("tun7")},
  };
  for (const auto& c : cases) {
    auto got = PatchConfigContent(c.profile, Settings(c.backend));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(PatchConfigContent("proxies: [a]\nrules:\n  - y\n", Settings("tproxy")));
  EXPECT_TRUE(TunSection("tun7").ends_with("    - 169.254.0.0/16"));
  std::string tun = TunSection("x");
  EXPECT_EQ(std::count(tun.begin(), tun.end(), '\n'), 12);
}

// A lone "\r" ends a line, as YAML (and so the kernel) reads it, wherever a
// profile is read or patched: the line after it is a line of its own, with
// its key, its section and its place in a dropped TUN section, and the line
// ends come out as they went in.
TEST(ProfilePatch, ALoneCarriageReturnEndsALine) {
  const std::string tail = "\rproxies: [a]\rproxy-groups:\r  - x\rrules:\r  - y";
  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::string> want;  // the tproxy patch; none when the profile is not usable
  } cases[] = {
      {"sections after lone CRs hold their entries", "mode: x" + tail, "tproxy-port: 7892\nmode: rule" + tail},
      {"a key after a lone CR is matched and keeps its line end", "a: 1\rmode: x\rtproxy-port: 1" + tail,
       "a: 1\rmode: rule\rtproxy-port: 7892" + tail},
      {"the DNS section's listen line after a lone CR",
       "dns:\r  enable: true\r  listen: 0.0.0.0:53\rmode: x" + tail,
       "tproxy-port: 7892\ndns:\r  enable: true\r  listen: \"[::]:1053\"\rmode: rule" + tail},
      {"a TUN section ends at the top-level line after a lone CR", "tun:\r  enable: true\rmode: x" + tail,
       "tproxy-port: 7892\nmode: rule" + tail},
      {"a blank line and a CR-only line inside a TUN body go with it",
       "tun:\n  stack: system\n\r\n\r  device: t\rmode: x" + tail, "tproxy-port: 7892\nmode: rule" + tail},
      {"a mode line hidden behind a lone CR in a comment is a line",
       "# note\rmode: global" + tail, "tproxy-port: 7892\n# note\rmode: rule" + tail},
      {"entries only after lone CRs at column 0 do not count", "proxies:\r- a\rproxy-groups:\r  - x\rrules:\r  - y",
       std::nullopt},
      {"a CR at the very end is a line end", "mode: x" + tail + "\r", "tproxy-port: 7892\nmode: rule" + tail + "\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatchConfigContent(c.profile, Settings("tproxy")), c.want) << c.name;
    EXPECT_EQ(IsUsableMihomoProfile(c.profile), c.want.has_value()) << c.name;
  }
  EXPECT_TRUE(TopLevelYAMLSectionHasEntry("rules: []\rproxies:\r  - a", "proxies"));
  EXPECT_EQ(ReplaceOrPrepend("a: 1\rmode: rule\rb: 2", "mode", "mode: global"), "a: 1\rmode: global\rb: 2");

  std::vector<std::pair<std::string, std::string>> lines;
  ForEachProfileLine("a\rb\r\nc\n\rd", [&](std::string_view line, std::string_view end) {
    lines.emplace_back(line, end);
  });
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "\r"}, {"b", "\r\n"}, {"c", "\n"}, {"", "\r"}, {"d", ""}}));
}

const char* const kProfiles[] = {"subscription", "minimal", "nested-mode", "nested-keys", "crlf", "bom-quoted",
                                 "lone-cr"};
const std::pair<const char*, const char*> kBackendModes[] = {{"tproxy", "rule"}, {"tun", "global"}};

// The golden table: each profile under both backends. Set
// VEXA_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate change.
TEST(ProfilePatch, GoldenTable) {
  bool update = std::getenv("VEXA_UPDATE_GOLDEN") != nullptr;
  for (std::string name : kProfiles) {
    std::string in = ReadData(name + ".yaml");
    for (auto [backend, mode] : kBackendModes) {
      std::string golden = name + "." + backend + ".yaml";
      auto got = PatchUsableConfig(in, Settings(backend, mode));
      ASSERT_TRUE(got) << golden;
      if (update) {
        ASSERT_TRUE(platform::WriteFileAtomic(DataPath(golden), *got, 0644));
        continue;
      }
      EXPECT_EQ(*got, ReadData(golden)) << golden;
      // The patch of a patched profile changes nothing.
      auto again = PatchUsableConfig(*got, Settings(backend, mode));
      ASSERT_TRUE(again) << golden;
      EXPECT_EQ(*again, *got) << golden << " patched twice";
    }
  }
}

// A YAML parser as an independent reader of every patched profile: each still
// parses, holds no key twice, and means what the patch intended; everything
// else means what the subscription said.
TEST(ProfilePatch, PatchedProfilesParseAndMeanWhatTheyShould) {
  testing::TestDir dir;
  std::string manifest;
  for (std::string name : kProfiles) {
    std::string in = ReadData(name + ".yaml");
    for (auto [backend, mode] : kBackendModes) {
      auto got = PatchUsableConfig(in, Settings(backend, mode));
      ASSERT_TRUE(got) << name << " " << backend;
      std::string out = dir / (name + "." + backend + ".yaml");
      ASSERT_TRUE(platform::WriteFileAtomic(out, *got, 0600));
      manifest += DataPath(name + ".yaml") + " " + out + " " + backend + " " + mode + "\n";
    }
  }
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "manifest", manifest, 0600));
  const std::string script = R"(
import sys, yaml

class Strict(yaml.SafeLoader):
    pass

def mapping(loader, node, deep=False):
    keys = [loader.construct_object(k, deep=deep) for k, _ in node.value]
    twice = sorted({str(k) for k in keys if keys.count(k) > 1})
    assert not twice, "keys written twice: %s" % twice
    return yaml.SafeLoader.construct_mapping(loader, node, deep)

Strict.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, mapping)

def load(path):
    with open(path, "rb") as f:
        return yaml.load(f, Loader=Strict)

TUN = {"enable": True, "stack": "gvisor", "device": "tun7", "auto-route": False,
       "auto-detect-interface": True, "strict-route": True,
       "route-exclude-address": ["127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                 "192.168.0.0/16", "169.254.0.0/16"]}

for entry in open(sys.argv[1]).read().split("\n"):
    if not entry:
        continue
    src_path, out_path, backend, mode = entry.split(" ")
    try:
        src, out = load(src_path), load(out_path)
        assert out["mode"] == mode, out["mode"]
        if backend == "tproxy":
            assert "tun" not in out
            assert out["tproxy-port"] == 7892, out["tproxy-port"]
        else:
            assert out["tun"] == TUN, out["tun"]
            assert out.get("tproxy-port") == src.get("tproxy-port")
        if "dns" in src:
            want = dict(src["dns"], listen="[::]:1053")
            assert out["dns"] == want, out["dns"]
        for k, v in src.items():
            if k not in ("tun", "mode", "tproxy-port", "dns"):
                assert out[k] == v, k
        added = [k for k in out if k not in src]
        assert [k for k in out if k not in added and k != "tun"] == [k for k in src if k != "tun"]
    except Exception as e:
        sys.exit("%s: %s: %s" % (out_path, type(e).__name__, e))
)";
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "check.py", script, 0600));
  platform::ExecRunner runner;
  auto r = runner.CombinedOutput(platform::Context::Background(), "python3", {dir / "check.py", dir / "manifest"});
  EXPECT_TRUE(r.ok()) << r.output;
}

}  // namespace
}  // namespace vexa::router::service
