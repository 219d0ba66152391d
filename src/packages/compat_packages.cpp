#include "src/packages/compat_packages.h"

#include <cstdint>
#include <optional>

#include "src/router_ops/device_detection.h"
#include "src/packages/companion_ipk.h"
#include "src/packages/pkg_operations.h"
#include "src/ssh/remote_command.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {
namespace {

std::string_view state(bool installed) { return installed ? "installed" : "missing"; }

// The installed state of each named package, tested in order.
Result<std::vector<bool>> installed_states(const SshSession& session, PackageManager manager,
                                           std::initializer_list<std::string_view> names) {
  // The answers keep the order of names, and callers pick them out by position, so a changed name
  // list needs its indexes changed too.
  std::vector<bool> states;
  for (std::string_view name : names) {
    auto installed = pkg_is_installed(session, manager, name);
    if (!installed) return fail(installed.error());
    states.push_back(*installed);
  }
  return states;
}

std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  auto value = parse_u64_decimal(digits);
  // Values above 4294967295 are refused here, since the cast below would silently cut them down.
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The Lua runtime dummy's rule, from the router's /etc/openwrt_release.
Result<ReleaseRule> read_release_rule(const SshSession& session) {
  auto output = run_command_impl(session, "cat /etc/openwrt_release 2>/dev/null", true);
  if (!output) return fail(output.error());
  // A release file that cannot be read is an answer, not an error: the dummy is left out. Only a
  // command that could not be run makes the step fail.
  if (output->status != 0) return ReleaseRule{false, "dummy_skipped:release_missing"};
  return lua_dummy_release_rule(output->stdout_text + "\n" + output->stderr_text);
}

}  // namespace

Result<std::vector<std::string>> detect_conflicting_packages(const SshSession& session, PackageManager manager) {
  std::vector<std::string> found;
  for (std::string_view name : {"luci-app-openclash", "luci-app-nikki"}) {
    auto installed = pkg_is_installed(session, manager, name);
    if (!installed) return fail(installed.error());
    if (*installed) found.emplace_back(name);
  }
  return found;
}

Result<KmodDummyDecision> kmod_dummy_install_decision(const SshSession& session) {
  auto output = run_command_impl(session, "ubus call system board 2>/dev/null", true);
  if (!output) return fail(output.error());
  if (output->status != 0) return KmodDummyDecision{false, "kmod_dummy_skipped:board_missing"};
  BoardInfo board = parse_ubus_board(trim(output->stdout_text));
  // A field absent from the board data counts as empty text, which cannot equal the release below,
  // so incomplete data means no dummy.
  std::string model = board.model.value_or("");
  std::string release = board.release_version.value_or("");
  // The release must match in full after trimming: "21.02-SNAPSHOT" qualifies, "21.02.3" does not.
  bool needed = is_glinet_model(model) && trim(release) == "21.02-SNAPSHOT";
  return KmodDummyDecision{needed, std::string(needed ? "kmod_dummy_needed" : "kmod_dummy_skipped") +
                                       ":model=" + model + ",release=" + release};
}

ReleaseRule lua_dummy_release_rule(std::string_view openwrt_release_text) {
  constexpr std::string_view kKey = "DISTRIB_RELEASE=";
  std::optional<std::string> value;
  for (std::string_view line : split_lines(openwrt_release_text)) {
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view v = strip_all(strip_all(trim(line.substr(kKey.size())), '"'), '\'');
    // An empty value does not end the search, so a later DISTRIB_RELEASE line can still supply the
    // release.
    if (v.empty()) continue;
    value = std::string(v);
    break;
  }
  if (!value) return {false, "dummy_skipped:release_missing"};

  const std::string& v = *value;
  // Looks for the first "digits.digits" anywhere in the value. In "v5-21.02-SNAPSHOT" the run "5"
  // has no dot and digit after it, so the scan moves on and finds major 21, minor 2. "SNAPSHOT"
  // has no such pair and falls through to release_unparsed.
  for (std::size_t i = 0; i < v.size();) {
    if (!is_digit(v[i])) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < v.size() && is_digit(v[run_end])) ++run_end;
    if (run_end + 1 < v.size() && v[run_end] == '.' && is_digit(v[run_end + 1])) {
      std::size_t minor_end = run_end + 1;
      while (minor_end < v.size() && is_digit(v[minor_end])) ++minor_end;
      auto major = parse_u32(std::string_view(v).substr(i, run_end - i));
      auto minor = parse_u32(std::string_view(v).substr(run_end + 1, minor_end - run_end - 1));
      // A number too large for 32 bits ends the whole scan, and the release is reported as
      // unparsed.
      if (!major || !minor) break;
      // Compared as numbers, not as text or a decimal fraction: "22.03.5" gives 22 and 3, so the
      // dummy is needed; "22.04" and "23.05" do not need it.
      bool needed = *major < 22 || (*major == 22 && *minor < 4);
      return {needed, std::string(needed ? "dummy_needed" : "dummy_skipped") + ":release=" + v};
    }
    i = run_end;
  }
  return {false, "dummy_skipped:release_unparsed:" + v};
}

Result<std::vector<std::string>> missing_dependency_packages(const SshSession& session, PackageManager manager,
                                                             DependencyMode mode) {
  std::vector<std::string> missing;
  if (mode == DependencyMode::tun) {
    auto tun = pkg_is_installed(session, manager, kKmodTun);
    if (!tun) return fail(tun.error());
    if (!*tun) missing.emplace_back(kKmodTun);
    return missing;
  }
  auto states = installed_states(session, manager, {kKmodNftSocket, kKmodNftTproxy, kTproxyDummy});
  if (!states) return fail(states.error());
  bool socket = (*states)[0], tproxy = (*states)[1], dummy = (*states)[2];
  bool needed = false;
  // The board matters only when the dummy is installed or both modules are absent. With just one
  // real module and no dummy, the board is not asked and the other module is reported missing.
  // With a dummy that the board no longer calls for, needed stays false and the absent real
  // modules are listed, which later leads to the dummy's removal.
  if (dummy || !(socket || tproxy)) {
    auto decision = kmod_dummy_install_decision(session);
    if (!decision) return fail(decision.error());
    needed = decision->needed;
  }
  if (needed) return missing;  // the dummy stands in for both modules
  if (!socket) missing.emplace_back(kKmodNftSocket);
  if (!tproxy) missing.emplace_back(kKmodNftTproxy);
  return missing;
}

Result<StepResult> ensure_lua_runtime_dummy(const SshSession& session, PackageManager manager,
                                            const std::filesystem::path& main_package, DependencyMode mode) {
  if (manager == PackageManager::apk) return StepResult::success("compat_skipped:pkg_manager");
  std::vector<std::string> planned, notes;

  auto lua = installed_states(session, manager, {kLuaRuntime, kLuaRuntimeDummy});
  if (!lua) return fail(lua.error());
  bool runtime = (*lua)[0], lua_dummy = (*lua)[1];
  // Either package settles the Lua question, so the release file is read only when both are
  // absent.
  if (runtime || lua_dummy) {
    notes.push_back("luci_runtime=" + std::string(state(runtime)) + ",luci_dummy=" + std::string(state(lua_dummy)));
  } else {
    auto rule = read_release_rule(session);
    if (!rule) return fail(rule.error());
    notes.push_back("luci_runtime=missing,luci_dummy=missing," + rule->reason);
    if (rule->needed) planned.emplace_back(kLuaRuntimeDummyFile);
  }

  if (mode == DependencyMode::tproxy) {
    auto kmods = installed_states(session, manager, {kKmodNftSocket, kKmodNftTproxy, kTproxyDummy});
    if (!kmods) return fail(kmods.error());
    bool socket = (*kmods)[0], tproxy = (*kmods)[1], dummy = (*kmods)[2];
    // One of the three is enough to plan no dummy here. If only kmod-nft-socket is installed, for
    // example, the absent kmod-nft-tproxy is left to the dependency step.
    if (socket || tproxy || dummy) {
      notes.push_back("kmod_socket=" + std::string(state(socket)) + ",kmod_tproxy=" + std::string(state(tproxy)) +
                      ",kmod_dummy=" + std::string(state(dummy)));
    } else {
      auto decision = kmod_dummy_install_decision(session);
      if (!decision) return fail(decision.error());
      notes.push_back("kmod_socket=missing,kmod_tproxy=missing,kmod_dummy=missing," + decision->reason);
      if (decision->needed) planned.emplace_back(kTproxyDummyFile);
    }
  } else {
    notes.push_back("kmod_mode=tun");
  }

  if (planned.empty()) return StepResult::success("compat_skipped:" + join_texts(notes, ";"));
  // One update serves however many files are planned, and a failure here comes before anything has
  // been installed.
  if (auto updated = pkg_update(session, manager); !updated) return fail(updated.error());
  for (const std::string& file : planned) {
    if (auto installed = install_companion_ipk(session, manager, main_package, file); !installed)
      return fail(installed.error());
  }
  return StepResult::success("compat_installed:" + join_texts(planned, ",") + ";" + join_texts(notes, ";"));
}

Result<StepResult> ensure_dependencies_after_compatibility(const SshSession& session, PackageManager manager,
                                                           const std::filesystem::path& main_package,
                                                           DependencyMode mode) {
  auto missing = missing_dependency_packages(session, manager, mode);
  if (!missing) return fail(missing.error());
  if (missing->empty()) return StepResult::success("package_index_update_skipped:dependencies_satisfied");
  const std::string names = join_texts(*missing, ",");

  // The update comes before the dummy's removal, so when it fails the installed packages are still
  // as they were.
  if (auto updated = pkg_update(session, manager); !updated)
    return fail("dependency_pkg_update_failed:missing=" + names + ":" + updated.error());

  bool stale_dummy_removed = false;
  // The compatibility step installs no dummy on apk and plans the tproxy one only in tproxy mode,
  // so other combinations skip this check.
  if (manager == PackageManager::opkg && mode == DependencyMode::tproxy) {
    auto dummy = pkg_is_installed(session, manager, kTproxyDummy);
    if (!dummy) return fail(dummy.error());
    if (*dummy) {
      auto decision = kmod_dummy_install_decision(session);
      if (!decision) return fail(decision.error());
      if (!decision->needed) {
        if (auto removed = pkg_remove(session, manager, kTproxyDummy); !removed) return fail(removed.error());
        stale_dummy_removed = true;
      }
    }
  }

  auto installed = pkg_install(session, manager, *missing);
  if (installed) {
    return StepResult::success("package_index_updated:dependency_required:installed=" + names +
                               (stale_dummy_removed ? ":stale_dummy_removed" : ""));
  }
  // Without a removed dummy there is nothing to restore, and the install error is returned
  // directly.
  if (!stale_dummy_removed) return fail("dependency_install_failed:missing=" + names + ":" + installed.error());

  // Put the router back as it was: whatever of the modules got in goes, and
  // the dummy returns.
  bool undo_ok = true;
  for (const std::string& name : *missing) {
    auto present = pkg_is_installed(session, manager, name);
    // Only a clear "not installed" skips the removal. When the check itself fails, the package may
    // be present, so removal is still tried.
    if (present && !*present) continue;
    if (!pkg_remove(session, manager, name)) undo_ok = false;
  }
  // The dummy returns only if every removal succeeded; otherwise the restore is reported as failed
  // without trying. The install error stays at the end of the message either way, as the cause of
  // the undo.
  if (undo_ok) undo_ok = install_companion_ipk(session, manager, main_package, kTproxyDummyFile).ok();
  return fail("dependency_install_failed:missing=" + names + ":stale_dummy_restore=" + (undo_ok ? "ok" : "failed") +
              ":" + installed.error());
}

}  // namespace vexa::desktop::packages
