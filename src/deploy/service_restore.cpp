#include "src/deploy/service_restore.h"

#include <string>
#include <utility>

#include "src/deploy/package_install.h"
#include "src/packages/pkg_operations.h"
#include "src/packages/router_job.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/router_ops/switch_marker.h"
#include "src/ssh/remote_command.h"

namespace vexa::desktop {
namespace {

using packages::OpenWrtPackageVersion;

constexpr std::string_view kBusyWord = "package_manager_busy";

// One try: done, an answer that ends the restore, the router away (try again),
// or a package manager still at work (wait for it).
struct Attempt {
  enum Outcome { done, answer, away, pending } outcome;
  std::string message;
};

// Whether a package manager runs (an install job the polls gave up on is still
// at work), and the install job's exit code when it has one.
std::string probe_command(bool install_job) {
  std::string command = "if pidof opkg >/dev/null 2>&1 || pidof apk >/dev/null 2>&1; then echo " +
                        std::string(kBusyWord) + "; fi";
  if (install_job) {
    const std::string rc =
        std::string(packages::kScratchDir) + "/" + std::string(packages::kMainInstallJob.name) + ".rc";
    command += "; if [ -f " + rc + " ]; then echo rc=$(cat " + rc + "); fi";
  }
  return command + "; true";
}

// Which package the router has now, as the restore may start it; none when it
// cannot tell it is whole.
std::optional<std::string> whole_package(const ServiceRestore& r,
                                         const std::optional<OpenWrtPackageVersion>& now, bool job_succeeded,
                                         const std::optional<std::string>& stats_now) {
  // The database names the new version only once every file of it is in place.
  const bool new_version = !r.before || *r.before != r.target;
  if (now && *now == r.target && r.install_attempted && (r.install_done || job_succeeded || new_version))
    return "new_package_installed";
  if (now && r.before && *now == *r.before &&
      (!r.install_attempted || (r.files_before && stats_now == r.files_before->stats)))
    return "old_package_unchanged";
  return std::nullopt;
}

class Restorer {
 public:
  Restorer(const ServiceRestore& restore, Env& env, CommandTraces& traces)
      : r_(restore), env_(env), traces_(traces) {}

  const std::optional<std::string>& marker_failed() const { return marker_failed_; }

  Attempt attempt() {
    auto session = connect_session(r_.login.host, r_.login.username, r_.login.password, traces_);
    if (!session)
      return {login_refused(session.error()) ? Attempt::answer : Attempt::away, failed(session.error())};
    session_ = std::move(*session);
    auto probe = run_command_impl(session_, probe_command(r_.install_job), true);
    if (!probe) return {Attempt::away, failed(probe.error())};
    if (probe->stdout_text.find(kBusyWord) != std::string::npos)
      return {Attempt::pending, "service_left_stopped:install_job_pending"};
    const bool job_succeeded = packages::parse_polled_exit_code(probe->stdout_text) == 0;

    auto now = installed_mihomo_version(session_, r_.manager);
    if (!now) return stopped_by(now.error());
    std::optional<std::string> stats_now;
    if (r_.install_attempted && r_.files_before && *now && r_.before && **now == *r_.before) {
      auto stats = packages::package_file_stats(session_, r_.files_before->paths);
      if (!stats) return stopped_by(stats.error());
      stats_now = std::move(*stats);
    }
    auto which = whole_package(r_, *now, job_succeeded, stats_now);
    if (!which) return {Attempt::answer, "service_left_stopped:package_state_unknown"};

    std::string restarted = "service_restarted:" + *which;
    if (r_.switch_on) {
      auto on = switch_on_removing_record(session_, *r_.switch_on);
      if (!on) return stopped_by(on.error());
      if (on->outcome == SwitchedOn::left_beside_record) marker_failed_ = std::move(on->record_failed);
      if (on->outcome == SwitchedOn::left_by_user) restarted += ":" + std::string(kSwitchSetByUser);
    }
    if (auto started = enable_and_start_service(session_); !started) return stopped_by(started.error());
    auto active = wait_service_active(session_, env_);
    if (!active) return stopped_by(active.error());
    if (!*active) return {Attempt::answer, failed("service_inactive")};
    return {Attempt::done, restarted};
  }

 private:
  static std::string failed(const std::string& error) { return "service_restore_failed: " + error; }

  // An error on a session that still answers was the router's answer; one on a
  // session that is gone, an outage.
  Attempt stopped_by(const std::string& error) {
    const bool gone = !run_command_impl(session_, "true", false).ok();
    return {gone ? Attempt::away : Attempt::answer, failed(error)};
  }

  const ServiceRestore& r_;
  Env& env_;
  CommandTraces& traces_;
  SshSession session_;
  std::optional<std::string> marker_failed_;  // the switch stayed off beside its record
};

}  // namespace

RestoreResult restore_service_state(const ServiceRestore& restore, Env& env, CommandTraces& traces) {
  Restorer restorer(restore, env, traces);
  Attempt last{Attempt::away, ""};
  for (int i = 0; i < kRestoreAttempts; ++i) {
    if (i > 0) env.sleep_for(kRestorePause);
    last = restorer.attempt();
    if (last.outcome == Attempt::done || last.outcome == Attempt::answer) break;
  }
  return {{last.outcome == Attempt::done, last.message}, restorer.marker_failed()};
}

Result<void> enable_and_start_service(const SshSession& session) {
  for (auto [action, failure] :
       {std::pair{"enable", "service_enable_failed: "}, std::pair{"start", "service_start_failed: "}}) {
    auto output = run_command_impl(session, std::string(router::kInitScript) + " " + action, true);
    if (!output) return fail(output.error());
    if (output->status != 0) return fail(failure + router_stderr(*output, false));
  }
  return {};
}

}  // namespace vexa::desktop
