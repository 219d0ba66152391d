#include "src/deploy/package_install.h"

#include <algorithm>
#include <cctype>

#include "src/router_ops/device_detection.h"
#include "src/router_ops/mihomo_commit.h"
#include "src/legacy_upgrade/legacy_recovery.h"
#include "src/packages/ipk_file.h"
#include "src/packages/pkg_operations.h"
#include "src/packages/router_job.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

using packages::PackageOperationMode;

const std::string kPackage(packages::kRouterPackageName);

}  // namespace

Result<OpenWrtPackageVersion> opkg_status_version(std::string_view output) {
  std::optional<std::string> package, version;
  auto close_paragraph = [&]() -> std::optional<Result<OpenWrtPackageVersion>> {
    std::optional<Result<OpenWrtPackageVersion>> found;
    if (package == kPackage && version) found = OpenWrtPackageVersion::parse(*version);
    package.reset();
    version.reset();
    return found;
  };
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim(raw);
    if (line.empty()) {
      if (auto found = close_paragraph()) return std::move(*found);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower_ascii(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "package") package = value;
    if (name == "version") version = value;
  }
  if (auto found = close_paragraph()) return std::move(*found);
  return fail("package_version_not_found");
}

Result<OpenWrtPackageVersion> apk_info_version(std::string_view output) {
  auto lines = split_lines(output);
  std::string_view first = lines.empty() ? std::string_view() : trim(lines.front());
  const std::string prefix = kPackage + "-";
  if (first.size() < 16 || first.substr(0, prefix.size()) != prefix)
    return fail("installed_package_version_not_found");
  return OpenWrtPackageVersion::parse(first.substr(prefix.size()));
}

Result<std::optional<OpenWrtPackageVersion>> installed_mihomo_version(const SshSession& session,
                                                                      PackageManager manager) {
  auto installed = packages::pkg_is_installed(session, manager, kPackage);
  if (!installed) return fail(installed.error());
  if (!*installed) return std::optional<OpenWrtPackageVersion>();
  const bool apk = manager == PackageManager::apk;
  auto output = run_command_impl(session, (apk ? "apk info -v " : "opkg status ") + kPackage, true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("installed_package_version_query_failed");
  Result<OpenWrtPackageVersion> version =
      apk ? apk_info_version(output->stdout_text)
          : opkg_status_version(output->stdout_text + "\n" + output->stderr_text);
  if (!version) return fail(version.error());
  return std::optional<OpenWrtPackageVersion>(std::move(*version));
}

Result<PackageOperationPlan> prepare_package_operation_with_target(const SshSession& session, PackageManager manager,
                                                                   const OpenWrtPackageVersion& target) {
  auto installed = installed_mihomo_version(session, manager);
  if (!installed) return fail(installed.error());
  if (manager == PackageManager::apk) {
    return PackageOperationPlan{target, *installed, std::nullopt,
                                *installed ? PackageOperationMode::reinstall : PackageOperationMode::install};
  }
  if (!*installed) return finalize_package_operation(session, std::nullopt, target, std::nullopt);
  auto snapshot = legacy_upgrade::create_legacy_upgrade_snapshot(session, (*installed)->raw);
  if (!snapshot) return fail(snapshot.error());
  return finalize_package_operation(session, *installed, target, *snapshot);
}

Result<PackageOperationPlan> finalize_package_operation(const SshSession& session,
                                                        const std::optional<OpenWrtPackageVersion>& installed,
                                                        const OpenWrtPackageVersion& target,
                                                        const std::optional<legacy_upgrade::SnapshotFacts>& snapshot) {
  PackageOperationPlan plan{target, installed, std::nullopt,
                            packages::package_operation_mode(PackageManager::opkg, installed, target)};
  if (!snapshot) return plan;
  if (!packages::legacy_protection_applies(installed, target)) {
    if (auto deleted = legacy_upgrade::delete_legacy_upgrade_snapshot(session, snapshot->snapshot_dir); !deleted)
      return fail(deleted.error());
    return plan;
  }
  const std::string file = shell_escape_single(snapshot->snapshot_dir + "/target_version");
  auto written =
      run_command_impl(session, "printf '%s\\n' " + shell_escape_single(target.raw) + " > " + file + " && chmod 0600 " + file,
                       true);
  if (!written) return fail(written.error());
  if (written->status != 0)
    return fail("legacy_upgrade_snapshot_target_write_failed:legacy_upgrade_snapshot_retained:" + snapshot->snapshot_dir);
  plan.legacy = packages::snapshot_from_facts(snapshot->snapshot_dir, *installed, target, snapshot->facts);
  return plan;
}

Result<std::string> preflight_target_package(const SshSession& session, PackageManager manager,
                                             std::string_view remote_path, const OpenWrtPackageVersion& expected) {
  if (manager == PackageManager::apk) return std::string("package_preflight_skipped:non_opkg");
  auto output = run_command_impl(session, "opkg --noaction install " + shell_escape_single(remote_path), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("target_package_preflight_failed:status=" + std::to_string(output->status));
  auto reported = packages::parse_noaction_target_version(output->stdout_text + "\n" + output->stderr_text);
  if (!reported) return std::string("package_preflight_ok:version_not_reported");
  if (*reported == expected) return std::string("package_preflight_ok");
  return fail("target_package_preflight_version_mismatch:expected=" + expected.raw + ":actual=" + reported->raw);
}

Result<StepResult> install_prepared_package_operation(const InstallIpkRequest& request,
                                                      const PackageOperationPlan& plan, Env& env,
                                                      CommandTraces& traces,
                                                      std::optional<std::string>* record_kept) {
  auto session = connect_session(request.host, request.username, request.password, traces);
  if (!session) return fail(session.error());
  auto manager = detect_pkg_manager(*session);
  if (!manager) return fail(manager.error());
  const std::string remote_path(trim(request.remote_ipk_path));
  const std::string mode(packages::mode_text(plan.mode));
  if (*manager == PackageManager::apk) {
    if (auto done = packages::pkg_install_local(*session, *manager, remote_path); !done) return fail(done.error());
    return StepResult::success("installed:mode=" + mode);
  }
  // Every failure from here on may have changed the router: with a kept
  // snapshot it is put back before the error is reported.
  auto failed = [&](const std::string& error) -> Result<StepResult> {
    return fail(legacy_upgrade::recover_legacy_install_error(request, plan, error, env, traces));
  };
  std::string message = "installed:mode=" + mode;
  if (!plan.installed || request.force_index_update) {
    if (auto updated = packages::pkg_update(*session, *manager); !updated) return failed(updated.error());
  } else {
    message += ":pkg_update_skipped:" + mode;
  }
  RouterCredentials login{request.host, request.username, request.password};
  auto outcome =
      packages::run_router_job(*session, login, packages::kMainInstallJob,
                               packages::opkg_install_command(plan.mode, remote_path), env, traces);
  if (!outcome.exit_code) return failed("main_package_install_poll_timeout");
  if (*outcome.exit_code != 0) return failed("main_package_install_exit_failed");
  if (plan.legacy) {
    auto restored = legacy_upgrade::restore_legacy_after_install(login, *plan.legacy, env, traces);
    if (!restored) return fail(restored.error());
    message += ":legacy_upgrade_restore_ok";
    if (restored->record_kept) {
      message += ":switch_left_off_beside_record";
      if (record_kept) *record_kept = restored->record_kept;
    }
  }
  if (outcome.contention_ended) message += ":postinst_contention_recovered";
  return StepResult::success(message);
}

Result<bool> mihomo_uci_enabled(const SshSession& session) {
  // As committed: a line someone staged over it is not the switch the router
  // program runs by, nor one this run may commit as its own.
  auto output = run_command_impl(
      session, mihomo_committed_function() + "committed_mihomo " + router::uci_option_path(router::option::kEnabled),
      true);
  if (!output) return fail(output.error());
  return output->status == 0 && trim(output->stdout_text) == "1";
}

Result<void> prepare_mihomo_service_for_package_ops(const SshSession& session, Env& env,
                                                    std::optional<SwitchedOff>& switched) {
  auto off = switch_off_recording(session, WithoutRecord::switch_back_on);
  if (!off) return fail(off.error());
  switched = *off;
  if (off->record_failed) return fail(*off->record_failed);
  auto output = run_command_impl(session, std::string(router::kInitScript) + " stop", true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("service_stop_failed: " + router_stderr(*output, true));
  env.sleep_for(kServiceStopPause);
  return {};
}

Result<void> cleanup_mihomo_service_state(const SshSession& session) {
  auto output = run_command_impl(session, std::string(router::kCtlScript) + " ensure", true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("service_ensure_failed: " + status_and_stderr(*output, true));
  return {};
}

}  // namespace vexa::desktop
