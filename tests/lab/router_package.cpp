/*
 * Turns package options into an IpkSpec, has build_ipk make the archive from it, and installs that
 * archive inside a running lab router with the router's own package manager. Files packed by
 * content are read from disk anew for each spec. One that cannot be read throws while the spec is
 * built, before anything is written to the router.
 */
#include "tests/lab/router_package.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexa::lab {
namespace {

std::string source_dir() {
  const char* src = std::getenv("VEXA_SOURCE_DIR");
  return src && *src ? src : VEXA_SOURCE_DIR;
}

// Throws on a file that does not open, so a missing script cannot end up in the package as an
// empty one.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("lab router package: cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lab's process stand-in, present on every lab router.
constexpr const char* kSleeper = "/usr/libexec/lab/sleeper";

// A failing hook ends the script with the hook's own status before the service is enabled. A fresh
// install enables the service without starting it; only one already running is restarted.
constexpr const char* kPostinst = R"(#!/bin/sh
[ -n "$IPKG_INSTROOT" ] && exit 0
hook=/usr/share/lab/hooks/mihomo-postinst
if [ -x "$hook" ]; then "$hook" "$@" || exit $?; fi
/etc/init.d/mihomo enable
if /etc/init.d/mihomo running; then /etc/init.d/mihomo restart; fi
exit 0
)";

// As the product's: what the router program set up (firewall rules, DNS
// takeover, network tuning, cron lines) goes before the program does.
constexpr const char* kPrerm = R"(#!/bin/sh
[ -n "$IPKG_INSTROOT" ] && exit 0
if [ -x /usr/bin/vexa-core ]; then
	for action in fw-off dns-off net-tune-off 'cron --remove'; do
		/usr/bin/vexa-core lifecycle $action >/dev/null 2>&1
	done
fi
/etc/init.d/mihomo stop
/etc/init.d/mihomo disable
exit 0
)";

}  // namespace

// A VEXA_STATIC_CORE that names no regular file gives nothing; the build tree is not tried after
// it.
std::optional<std::string> static_core_path() {
  const char* given = std::getenv("VEXA_STATIC_CORE");
  std::string path = given && *given ? given : source_dir() + "/build/router-static/bin/vexa-core";
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return path;
}

IpkSpec router_package_spec(const RouterPackageOptions& options) {
  const std::string folder = source_dir() + "/tests/lab/packages/mihomo";
  const std::string product = source_dir() + "/tests/lab/router-package";
  IpkSpec spec;
  spec.control = {{"Package", "luci-app-mihomo"}, {"Version", options.version},
                  {"Architecture", options.architecture}};
  if (!options.depends.empty()) spec.control.emplace_back("Depends", options.depends);
  spec.files = {{"/etc/config/mihomo", read_whole(folder + "/etc/config/mihomo")}};
  if (options.product_scripts) {
    // Each path serves twice: /etc/init.d/mihomo is read from
    // tests/lab/router-package/etc/init.d/mihomo and installed under the same path.
    for (const char* script : {"/etc/init.d/mihomo", "/usr/lib/mihomo/ctl", "/etc/mihomo/scripts/firewall_include.sh"})
      spec.files.push_back({script, read_whole(product + script), 0755});
  } else {
    spec.files.push_back({"/etc/init.d/mihomo", read_whole(folder + "/etc/init.d/mihomo"), 0755});
    spec.files.push_back({"/usr/lib/mihomo/ctl", read_whole(folder + "/usr/lib/mihomo/ctl"), 0755});
    // The sleeper's path itself is stored, not a file's contents: the sleeper is already on the
    // router.
    spec.files.push_back({"/usr/bin/mihomo", kSleeper, 0777, true});
  }
  if (!options.kernel.empty()) spec.files.push_back({"/usr/share/mihomo/mihomo", read_whole(options.kernel), 0755});
  if (options.real_core) {
    auto core = static_core_path();
    if (!core) throw std::runtime_error("lab router package: the static router program is not built");
    spec.files.push_back({"/usr/bin/vexa-core", read_whole(*core), 0755});
  } else {
    spec.files.push_back({"/usr/bin/vexa-core", kSleeper, 0777, true});
  }
  spec.conffiles = {"/etc/config/mihomo"};
  std::string postinst = options.postinst;
  // A postinst from the caller wins, then the product's when product_scripts is set, then
  // kPostinst; the prerm is kPrerm in all three cases.
  if (postinst.empty()) postinst = options.product_scripts ? read_whole(product + "/CONTROL/postinst") : kPostinst;
  spec.scripts = {{"postinst", postinst}, {"prerm", kPrerm}};
  return spec;
}

void install_router_package(const Router& router, const RouterPackageOptions& options) {
  const std::string file = "/tmp/lab-router-package.ipk";
  router.write_file(file, build_ipk(router_package_spec(options)));
  // The status is saved before rm, whose success would otherwise hide a failed install.
  ProcessResult done = router.exec(
      "if [ -x /bin/opkg ]; then opkg --force-downgrade --force-reinstall install " + file +
      "; else apk add --allow-untrusted --reinstall " + file + "; fi; status=$?; rm -f " + file + "; exit $status");
  if (done.status != 0)
    throw std::runtime_error("lab router package " + options.version + " did not install: " + done.out + done.err);
}

}  // namespace vexa::lab
