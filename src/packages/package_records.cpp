/*
 * Picks the kind of package operation, words the opkg command for it, and settles whether an
 * upgrade needs the legacy protection and what its snapshot record holds. The choices between
 * versions rest on the numeric order of OpenWrtPackageVersion, so 1.0-r1 against 1-r1 is no
 * difference. The router's facts arrive as a map of names to values; a missing name reads as empty
 * text and so ends as false or unset. Nothing here runs a command, and the only lasting state is
 * the two threshold versions.
 */
#include "src/packages/package_records.h"

#include "src/text/shell_quote.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {
namespace {

// The 35 bytes of kLegacySnapshotPrefix plus six for the part after it; the two must change
// together.
constexpr std::size_t kMinimumSnapshotPathBytes = 41;

// Versions of the router package before and after its settings moved into
// encrypted storage: an upgrade across them keeps the router's settings only
// with the legacy protection.
const OpenWrtPackageVersion& last_legacy_version() {
  // value() is taken without a check, so the literal must stay a text that parse accepts. It is
  // parsed once, on the first call.
  static const OpenWrtPackageVersion version = OpenWrtPackageVersion::parse("2026.7.22.5-r1").value();
  return version;
}
const OpenWrtPackageVersion& first_protected_target() {
  static const OpenWrtPackageVersion version = OpenWrtPackageVersion::parse("2026.7.22.6-r1").value();
  return version;
}

std::string fact(const std::map<std::string, std::string>& facts, const char* name) {
  auto it = facts.find(name);
  return it == facts.end() ? std::string() : it->second;
}

// Only the exact texts "1" and "0" count; the empty text of a missing fact gives unset, which
// stays distinct from a switch that was set to off.
AppliedFlag applied_flag(const std::string& value) {
  if (value == "1") return AppliedFlag::on;
  if (value == "0") return AppliedFlag::off;
  return AppliedFlag::unset;
}

bool has_dot_dot_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // Compares whole components: "a/../b" matches, "a..b" does not. Without a further slash, npos
    // as the length takes the rest, so a ".." at the end is found too.
    if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

std::string_view mode_text(PackageOperationMode mode) {
  switch (mode) {
    case PackageOperationMode::install:
      return "install";
    case PackageOperationMode::upgrade:
      return "upgrade";
    case PackageOperationMode::reinstall:
      return "reinstall";
    case PackageOperationMode::downgrade:
      return "downgrade";
  }
  return "install";
}

std::string opkg_install_command(PackageOperationMode mode, std::string_view remote_path) {
  // Trimmed before quoting, since blanks inside the quotes would become part of the file name.
  std::string path = shell_escape_single(trim(remote_path));
  switch (mode) {
    case PackageOperationMode::reinstall:
      return "opkg --force-reinstall install " + path;
    case PackageOperationMode::downgrade:
      return "opkg --force-downgrade install " + path;
    case PackageOperationMode::install:
    case PackageOperationMode::upgrade:
      break;
  }
  return "opkg install " + path;
}

PackageOperationMode package_operation_mode(PackageManager manager,
                                            const std::optional<OpenWrtPackageVersion>& installed,
                                            const OpenWrtPackageVersion& target) {
  if (!installed) return PackageOperationMode::install;
  if (manager == PackageManager::apk) return PackageOperationMode::reinstall;
  // Numbers decide, not text: 2026.7.22.10-r1 installed and 2026.7.22.9-r1 as target is a
  // downgrade.
  if (*installed < target) return PackageOperationMode::upgrade;
  if (*installed == target) return PackageOperationMode::reinstall;
  return PackageOperationMode::downgrade;
}

bool legacy_protection_applies(const std::optional<OpenWrtPackageVersion>& installed,
                               const OpenWrtPackageVersion& target) {
  // The lower bound is strict and the upper one inclusive: 2026.7.22.4-r1 to 2026.7.22.6-r1 gives
  // true, while starting from 2026.7.22.5-r1 gives false.
  return installed && *installed < last_legacy_version() && target >= first_protected_target();
}

LegacyUpgradeSnapshot snapshot_from_facts(std::string snapshot_dir, OpenWrtPackageVersion installed,
                                          OpenWrtPackageVersion target,
                                          const std::map<std::string, std::string>& facts) {
  auto present = [&](const char* name) { return fact(facts, name) == "present"; };
  // Switches and process checks may be reported as "1" or as "present"; the file facts above
  // accept "present" alone.
  auto on = [&](const char* name) {
    std::string value = fact(facts, name);
    return value == "1" || value == "present";
  };
  LegacyUpgradeSnapshot snapshot;
  snapshot.snapshot_dir = std::move(snapshot_dir);
  snapshot.installed = std::move(installed);
  snapshot.target = std::move(target);
  snapshot.config = present("config");
  snapshot.local_key = present("local_key");
  snapshot.encrypted_config = present("encrypted_config");
  snapshot.state = present("state");
  snapshot.state_config_last = present("state_config_last");
  snapshot.enabled = on("enabled");
  snapshot.init_enabled = on("init_enabled");
  snapshot.daemon_running = on("daemon_running");
  snapshot.runtime_running = on("runtime_running");
  snapshot.dns_applied = applied_flag(fact(facts, "dns_applied"));
  snapshot.fw_applied = applied_flag(fact(facts, "fw_applied"));
  return snapshot;
}

Result<void> validate_legacy_snapshot_path(std::string_view path) {
  // The prefix followed by "abcdef" is 41 bytes and passes, by "abcde" it is too short. The prefix
  // followed by "x/../../etc" has the right start and length, and only the component check turns
  // it down.
  if (path.size() < kMinimumSnapshotPathBytes || path.substr(0, kLegacySnapshotPrefix.size()) != kLegacySnapshotPrefix ||
      path.find('\n') != std::string_view::npos || path.find('\r') != std::string_view::npos ||
      has_dot_dot_component(path)) {
    return fail("legacy_upgrade_snapshot_path_invalid");
  }
  return {};
}

}  // namespace vexa::desktop::packages
