// The router package (luci-app-mihomo) as the lab models it, at any version, for
// tests that install, upgrade, verify and roll back the real way (opkg or apk).
//
//   auto r = Router::start({});
//   install_router_package(r, {.version = "2026.7.22.6-r1"});
//   r.exec("uci set mihomo.main.enabled=1 && uci commit mihomo && /etc/init.d/mihomo start");
//   // pidof vexa-core and pidof mihomo now both answer
//
// The package holds the files of tests/lab/packages/mihomo (the init script, the
// control script /usr/lib/mihomo/ctl and /etc/config/mihomo as a conffile), plus
// /usr/bin/vexa-core and /usr/bin/mihomo. Both programs are the lab's sleeper (a
// process that waits to be ended) unless `real_core` packs the router program itself.
// Its postinst enables the service at boot and restarts it when it runs; its prerm,
// as the product's, first runs the router program's lifecycle fw-off, dns-off,
// net-tune-off and cron --remove (the lab's sleeper logs each to
// /tmp/lab-lifecycle.log), then stops and disables the service. With `product_scripts` the package carries its real scripts
// instead (tests/lab/router-package) and no /usr/bin/mihomo. Hooks tests place in the router:
//   /usr/share/lab/hooks/mihomo-postinst   runs first in the postinst; failing fails it
//   /usr/share/lab/hooks/init-mihomo-start  (or -stop, -restart, ...: any init action)
//   /usr/share/lab/hooks/ctl-<verb>         replaces a verb of the control script
#pragma once

#include <optional>
#include <string>

#include "tests/lab/ipk_builder.h"
#include "tests/lab/lab_router.h"

namespace vexa::lab {

struct RouterPackageOptions {
  std::string version = "2026.7.22.6-r1";
  std::string architecture = "all";
  std::string depends;     // the Depends field; none when empty
  bool real_core = false;  // pack the static native router program (static_core_path())
  std::string postinst;    // the postinst script; empty: the package's own
  // The package's real scripts (tests/lab/router-package: the init script that runs the
  // daemon and the kernel, the control script over the router program's lifecycle
  // actions, the firewall include) in place of the stand-ins; the kernel is `kernel`.
  bool product_scripts = false;
  std::string kernel;      // a file packed as /usr/share/mihomo/mihomo; none when empty
};

// The package's parts (control fields, files, conffiles, scripts), for tests that
// bend one of them before building.
IpkSpec router_package_spec(const RouterPackageOptions& options = {});

// The router program linked as it ships, for this machine (the router-static
// preset's build/router-static/bin/vexa-core, or VEXA_STATIC_CORE); nothing when it
// is not built. Tests that pack it skip without it.
std::optional<std::string> static_core_path();

// Installs the package on the router with its own package manager (opkg, or apk on
// routers without opkg), whatever is installed before: a downgrade or reinstall is
// forced. Throws std::runtime_error with the tool's output when it fails.
void install_router_package(const Router& router, const RouterPackageOptions& options = {});

}  // namespace vexa::lab
