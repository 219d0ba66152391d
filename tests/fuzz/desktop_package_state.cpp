// What the desktop reads of a router's package and firmware state: `opkg
// status` (is the package installed), `opkg list-installed` (the same, by its
// line), `apk info -v` (the installed version), the size and sha256sum of a
// firmware image, and DISTRIB_RELEASE of /etc/openwrt_release (whether the Lua
// runtime dummy is needed).
#include <cstdint>
#include <string>

#include "src/deploy/package_install.h"
#include "src/firmware/firmware_image.h"
#include "src/packages/compat_packages.h"
#include "src/packages/pkg_operations.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;

namespace {

void opkg_installed(const std::string& text) {
  const bool installed = packages::status_says_installed(text);
  if (installed) {
    const std::string lowered = lower_ascii(text);
    VEXA_FUZZ_CHECK(
        lowered.find("status:") != std::string::npos && lowered.find("installed") != std::string::npos, text);
  }
  VEXA_FUZZ_CHECK(packages::status_says_installed(text + "\nStatus: install user installed\n"), text);
  // Another state of the package, or the word within another, is no installation.
  VEXA_FUZZ_CHECK(
      installed == packages::status_says_installed(text + "\nStatus: install user not-installed\n"), text);

  const std::string name = "luci-app-mihomo";
  const bool listed = packages::list_installed_names(text, name);
  if (listed)
    VEXA_FUZZ_CHECK(text.starts_with(name + " ") || text.find("\n" + name + " ") != std::string::npos, text);
  // A package whose name only begins with the name is another package.
  VEXA_FUZZ_CHECK(listed == packages::list_installed_names(text + "\nluci-app-mihomo-extra - 1.0\n", name),
                  text);
  VEXA_FUZZ_CHECK(packages::list_installed_names(text + "\nluci-app-mihomo - 1.0-r1\n", name), text);
}

void apk_version(const std::string& text) {
  auto version = apk_info_version(text);
  if (!version) return;
  const auto lines = split_lines(text);
  VEXA_FUZZ_CHECK(!lines.empty() && trim(lines.front()).starts_with("luci-app-mihomo-"), text);
  // The version read back from its own text is the same version.
  auto again = apk_info_version("luci-app-mihomo-" + version->raw + "\n");
  VEXA_FUZZ_CHECK(again && *again == *version && again->raw == version->raw, version->raw);
}

void image_digest(const std::string& text) {
  auto digest = firmware::parse_router_digest(text);
  if (!digest) return;
  VEXA_FUZZ_CHECK(digest->sha256.size() == 64 &&
                      digest->sha256.find_first_not_of("0123456789abcdef") == std::string::npos,
                  digest->sha256);
  VEXA_FUZZ_CHECK(text.find(digest->sha256) != std::string::npos, digest->sha256);
  auto again = firmware::parse_router_digest(std::to_string(digest->size) + "\n" + digest->sha256 + "  -\n");
  VEXA_FUZZ_CHECK(again && *again == *digest, text);
  // The local digest compared with itself is no mismatch; with another size it is.
  VEXA_FUZZ_CHECK(!firmware::image_mismatch(*digest, digest), text);
  firmware::ImageDigest other = *digest;
  other.size ^= 1;
  VEXA_FUZZ_CHECK(firmware::image_mismatch(other, digest).has_value(), text);
}

void release_rule(const std::string& text) {
  const packages::ReleaseRule rule = packages::lua_dummy_release_rule(text);
  const bool known = rule.reason.starts_with("dummy_needed:release=") ||
                     rule.reason.starts_with("dummy_skipped:release=") ||
                     rule.reason.starts_with("dummy_skipped:release_unparsed:") ||
                     rule.reason == "dummy_skipped:release_missing";
  VEXA_FUZZ_CHECK(known, rule.reason);
  VEXA_FUZZ_CHECK(rule.needed == rule.reason.starts_with("dummy_needed:"), rule.reason);
  // The first DISTRIB_RELEASE line with a value decides, whatever follows it.
  VEXA_FUZZ_CHECK(packages::lua_dummy_release_rule("DISTRIB_RELEASE='21.02.3'\n" + text).needed, text);
  VEXA_FUZZ_CHECK(!packages::lua_dummy_release_rule("DISTRIB_RELEASE=\"23.05.2\"\n" + text).needed, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  // Router output reaches the readers as UTF-8 with invalid bytes replaced.
  const std::string text = utf8_lossy(in.rest());
  switch (which % 4) {
    case 0:
      opkg_installed(text);
      break;
    case 1:
      apk_version(text);
      break;
    case 2:
      image_digest(text);
      break;
    default:
      release_rule(text);
      break;
  }
  return 0;
}
