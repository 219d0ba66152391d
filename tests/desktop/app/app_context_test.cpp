// The application context: identity, version text, the embedded page, and the
// start-up's exit status when the context cannot be built.
#include "src/app/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "src/app/shell.h"
#include "src/app/url_opener.h"
#include "src/version.h"

namespace vexa::desktop::app {
namespace {

namespace fs = std::filesystem;

TEST(AppContext, CarriesTheIdentityAndTheWholePage) {
  AppContext c = create_app_context();
  EXPECT_EQ(c.product_name, "VEXA Firmware Installer");
  EXPECT_EQ(c.version, kInstallerVersion);
  const SemanticVersion& v = c.semantic_version;
  EXPECT_EQ(
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + "+" + v.build,
      c.version);
  EXPECT_EQ(c.identifier, "com.vexa.deployer");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 350);
  EXPECT_EQ(c.window.height, 600);

  // Every file of ui/ is embedded, byte for byte, and nothing else.
  fs::path ui = fs::path(VEXA_SOURCE_DIR) / "ui";
  std::set<std::string> on_disk, embedded;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
    on_disk.insert(key);
    const PageAsset* asset = c.page.find(key);
    ASSERT_NE(asset, nullptr) << key;
    std::ostringstream bytes;
    bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    EXPECT_EQ(*decompress(*asset), bytes.str()) << key;
  }
  for (const PageAsset& a : c.page) embedded.insert(a.path);
  EXPECT_EQ(embedded, on_disk);
  // The page's 22 files (index, styles, 16 scripts, 3 dictionaries, the language icon) and the favicon.
  EXPECT_EQ(embedded.size(), 23u);
  EXPECT_NE(c.shell.find("/__shell/bridge.js"), nullptr);
  EXPECT_EQ(content_type_for("/i18n/ja.json"), "application/json; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/icon-language.svg"), "image/svg+xml");
}

TEST(SemanticVersion, Parses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2024.12.31+7", true}, {"1.0.0", true},     {"1.2.3-rc.1+b.7", true}, {"1.2", false},
               {"1.2.3.4", false},     {"01.2.3", false},   {"1.2.3+", false},        {"1.2.3-", false},
               {"a.b.c", false},       {"1.2.3+x_y", false}};
  for (const Case& c : cases) EXPECT_EQ(parse_semantic_version(c.text).ok(), c.ok) << c.text;
}

TEST(UrlOpener, OpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"http://192.168.8.1/vexa", true}, {"HTTPS://x.example/submitticket.php", true},
               {"mailto:help@vexa.example", true}, {"tel:+15551234", true},
               {"file:///etc/passwd", false},      {"javascript:alert(1)", false},
               {"ftp://x", false},                 {"no scheme", false},
               {"/relative", false},               {"https://x\n--flag", false}};
  for (const Case& c : cases) EXPECT_EQ(check_openable_url(c.url).ok(), c.ok) << c.url;
}

class NoWindow : public WindowHost {
 public:
  Result<void> show_and_wait(const WindowSpec&, const std::string&, QuitSignals&) override {
    return fail("a window was shown");
  }
};

TEST(Shell, AContextThatCannotBeBuiltEndsWithStatus101BeforeAnyWindow) {
  ShellOptions options;
  options.create_context = []() -> AppContext { throw std::runtime_error("invalid version \"2026.7\""); };
  options.make_window = [](const AppContext&, AppFolders&, UrlOpener&) { return std::make_unique<NoWindow>(); };
  std::ostringstream err;
  options.err = &err;
  EXPECT_EQ(run_shell(std::move(options)), 101);
  EXPECT_EQ(err.str(), "vexa-deployer: failed to create the generated application context: invalid version \"2026.7\"\n");
}

struct Seen {
  std::string label, url;
};

class ClosedAtOnce : public WindowHost {
 public:
  explicit ClosedAtOnce(Seen& seen) : seen_(seen) {}
  Result<void> show_and_wait(const WindowSpec& spec, const std::string& url, QuitSignals&) override {
    seen_ = {std::string(spec.label), url};
    return {};
  }

 private:
  Seen& seen_;
};

TEST(Shell, RunsUntilTheWindowIsGone) {
  Seen seen;
  ShellOptions options;
  options.make_window = [&](const AppContext&, AppFolders&, UrlOpener&) { return std::make_unique<ClosedAtOnce>(seen); };
  std::ostringstream err;
  options.err = &err;
  EXPECT_EQ(run_shell(std::move(options)), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(seen.label, "main");
  EXPECT_EQ(seen.url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(seen.url.find("/launch?token="), std::string::npos);
}

}  // namespace
}  // namespace vexa::desktop::app
