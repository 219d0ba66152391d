// A lab router as a protected legacy upgrade finds it: the lab's router package
// (init script that runs the kernel while the service is switched on, control
// script) with a stand-in router program whose daemon applies the DNS and
// firewall switches while the service is on, runs the hook
// /usr/share/lab/hooks/vexa-core-started once it has started (to change or seal
// options as a started program does), and whose lifecycle actions are logged;
// the status endpoint and the resolver answer; and old settings, key, encrypted
// profile and state to protect.
//
// The daemon reads and commits the settings and looks for its hook while it
// starts, so the helpers that start it return only once it has started: what a
// test writes next (the new package's files, a hook for the next start) would
// otherwise race with it (a commit that read a settings file half rewritten
// replaces it, a hook meant for a later start runs now).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "src/legacy_upgrade/legacy_snapshot.h"
#include "src/packages/package_records.h"
#include "src/records.h"
#include "src/router_ops/mihomo_commit.h"
#include "tests/desktop/lab_session.h"
#include "tests/lab/ipk_builder.h"
#include "tests/lab/lab_router.h"
#include "tests/lab/router_package.h"

namespace vexa::desktop::testing {

// Lifecycle actions of the stand-in router program, one per line.
inline constexpr const char* kLifecycleLog = "/tmp/lab-lifecycle.log";

// Succeeds once the daemon instance the service runs now has started: it
// writes its pid to /tmp/lab-vexa-core.started when done.
inline constexpr const char* kDaemonStarted =
    "{ read -r pid start < /var/run/lab-procd/mihomo/daemon.pid && "
    "[ \"$(cat /tmp/lab-vexa-core.started)\" = \"$pid\" ]; } 2>/dev/null";

inline std::string stand_in_router_program() {
  return R"sh(#!/bin/sh
# Lab stand-in for the router program: the daemon applies the proxy's switches
# while the service is on, reading and committing them as the router program
# does (as committed, alone); lifecycle actions are logged.
)sh" + mihomo_commit_function() + mihomo_committed_function() +
         R"sh(case "$1" in
  daemon)
    trap 'exit 0' TERM INT
    if [ "$(committed_mihomo mihomo.main.enabled)" = 1 ]; then
      commit_mihomo mihomo.main.dns_applied=1 mihomo.main.fw_applied=1
    fi
    # What a router program does to its settings once started (sealing them,
    # rewriting options).
    hook=/usr/share/lab/hooks/vexa-core-started
    [ -x "$hook" ] && "$hook"
    echo $$ > /tmp/lab-vexa-core.started
    while :; do sleep 1 & wait $!; done
    ;;
  lifecycle)
    echo "$2" >> /tmp/lab-lifecycle.log
    ;;
esac
)sh";
}

// The lab's router package at `version`, with the stand-in router program.
inline lab::IpkSpec service_package(const std::string& version) {
  lab::IpkSpec spec = lab::router_package_spec({.version = version});
  for (auto& file : spec.files)
    if (file.path == "/usr/bin/vexa-core") file = {"/usr/bin/vexa-core", stand_in_router_program(), 0755};
  return spec;
}

// The router web interface's status endpoint and the resolver answer.
inline void lay_router_world(const lab::Router& r) {
  r.write_file("/usr/share/lab/curl/127.0.0.1/cgi-bin/mihomo-api/status", "{\"running\":true}\n");
  r.write_file("/usr/share/lab/nslookup/openwrt.org", "192.0.2.1\n");
}

// Settings, key, encrypted profile and state as an old package left them,
// with the service switched on and running.
inline void lay_old_settings(const lab::Router& r) {
  auto done = r.exec(
      "uci set mihomo.main.enabled=1 && uci set mihomo.main.dns_applied=1 && uci set mihomo.main.fw_applied=1 && "
      "uci set mihomo.main.email=old@example.com && uci set mihomo.main.token=old-token-value && "
      "uci set mihomo.main.sub_url=https://sub.example/old && uci set mihomo.main.mode=rule && "
      "uci set mihomo.main.proxy_backend=tproxy && uci set mihomo.main.config_path=/etc/mihomo/profile.enc && "
      "uci commit mihomo && mkdir -p /etc/mihomo/state/sub && chmod 0700 /etc/mihomo/state /etc/mihomo/state/sub && "
      "printf 'old key' > /etc/mihomo/.local.key && chmod 0600 /etc/mihomo/.local.key && "
      "printf 'sealed\\001profile' > /etc/mihomo/profile.enc && chmod 0640 /etc/mihomo/profile.enc && "
      "echo last > /etc/mihomo/state/config.last && echo nested > /etc/mihomo/state/sub/n && "
      "chmod 0600 /etc/mihomo/state/config.last /etc/mihomo/state/sub/n");
  ASSERT_EQ(done.status, 0) << done.err;
}

// Names, modes and contents of everything the snapshot protects.
inline std::string protected_files(const lab::Router& r) {
  return r.exec("cd / && for f in etc/config/mihomo $(find etc/mihomo | sort); do "
                "if [ -f \"$f\" ]; then echo \"$f $(stat -c %a \"$f\") $(sha256sum < \"$f\")\"; "
                "else echo \"$f $(stat -c %a \"$f\")\"; fi; done")
      .out;
}

// What the new package does to them.
inline void overwrite_as_new_package(const lab::Router& r) {
  auto done = r.exec(
      "printf \"config mihomo 'main'\\n\\toption enabled '0'\\n\" > /etc/config/mihomo && "
      "printf 'new key' > /etc/mihomo/.local.key && chmod 0644 /etc/mihomo/.local.key && "
      "echo new > /etc/mihomo/profile.enc && rm -rf /etc/mihomo/state/sub && echo fresh > /etc/mihomo/state/extra");
  ASSERT_EQ(done.status, 0) << done.err;
}

inline packages::LegacyUpgradeSnapshot take_snapshot(const lab::Router& r, CommandTraces& traces,
                                                     const std::string& installed = "2026.7.22.4-r9",
                                                     const std::string& target = "2026.7.22.6-r1") {
  auto facts = legacy_upgrade::create_legacy_upgrade_snapshot(session_of(r, traces), installed);
  EXPECT_TRUE(facts.ok()) << facts.error();
  if (!facts.ok()) return {};
  return packages::snapshot_from_facts(facts->snapshot_dir, packages::OpenWrtPackageVersion::parse(installed).value(),
                                       packages::OpenWrtPackageVersion::parse(target).value(), facts->facts);
}

inline RouterCredentials login_of(const lab::Router& r) { return {r.address(), "root", r.password()}; }

// Waits up to 20 s for `command` to succeed inside the router.
inline void wait_until(const lab::Router& r, const std::string& command) {
  for (int i = 0; i < 400; ++i) {
    if (r.exec(command).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the router never got to: " << command;
}

// Installs the package; its postinst restarts a running service, whose new
// daemon has started when this returns.
inline void install_service_package(const lab::Router& r, const std::string& version) {
  r.write_file("/tmp/service.ipk", lab::build_ipk(service_package(version)));
  auto done = r.exec("opkg --force-downgrade --force-reinstall install /tmp/service.ipk && rm /tmp/service.ipk");
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  wait_until(r, std::string("! /etc/init.d/mihomo running || ") + kDaemonStarted);
}

// Waits until the service runs the kernel and its daemon has started.
inline void wait_for_started_service(const lab::Router& r) {
  wait_until(r, std::string("pidof mihomo && ") + kDaemonStarted);
}

// An old router with the service switched on, enabled at boot and running.
inline lab::Router running_old_router() {
  lab::Router r = lab::Router::start({});
  install_service_package(r, "2026.7.22.4-r9");
  lay_router_world(r);
  lay_old_settings(r);
  r.exec("/etc/init.d/mihomo enable && /etc/init.d/mihomo start");
  wait_for_started_service(r);
  return r;
}

// enabled, dns_applied and fw_applied, one per line.
inline std::string switches(const lab::Router& r) {
  return r.exec("for o in enabled dns_applied fw_applied; do uci -q get mihomo.main.$o; done").out;
}

}  // namespace vexa::desktop::testing
