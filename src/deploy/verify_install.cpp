#include "src/deploy/verify_install.h"

#include <vector>

#include "src/deploy/package_session.h"
#include "src/packages/router_job.h"
#include "src/diagnostics/progress_steps.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop {

UpdatePoll judge_update_poll(std::string_view output) {
  for (std::string_view line : split_lines(trim(output))) {
    if (line.substr(0, 3) != "rc=") continue;
    std::string_view code = trim(line.substr(3));
    if (code.empty()) return UpdatePoll::pending;
    return trim(line) == "rc=0" ? UpdatePoll::succeeded : UpdatePoll::failed;
  }
  return UpdatePoll::pending;
}

bool ctl_update_with_reconnect_poll(const RouterCredentials& login, const SshSession& session, Env& env,
                                    CommandTraces& traces) {
  const auto& job = packages::kCtlUpdateJob;
  packages::launch_router_job(session, job, std::string(router::kCtlScript) + " update --force", env);
  const std::string poll = packages::job_poll_command(job.name);
  for (int i = 0; i < job.poll_limit; ++i) {
    env.sleep_for(packages::kJobPollInterval);
    auto poll_session = connect_session(login.host, login.username, login.password, traces);
    if (!poll_session) continue;
    auto output = run_command_impl(*poll_session, poll, true);
    if (!output) continue;
    UpdatePoll verdict = judge_update_poll(output->stdout_text);
    if (verdict != UpdatePoll::pending) return verdict == UpdatePoll::succeeded;
  }
  return false;
}

Result<VerifyResponse> verify_install_impl(const RouterCredentials& login, Env& env, CommandTraces& traces) {
  auto checked = connect_with_package_state(login, traces);
  if (!checked) return fail(checked.error());
  const SshSession& session = checked->session;
  auto active = service_active(session);
  if (!active) return fail(active.error());
  auto url = run_command_impl(session, std::string(kSubscriptionSetCommand), true);
  if (!url) return fail(url.error());
  const bool url_configured = url->status == 0;

  VerifyResponse response{false, "", checked->installed, *active, false};
  if (url_configured) response.ctl_updated = ctl_update_with_reconnect_poll(login, session, env, traces);

  std::vector<std::string> failures;
  if (!response.opkg_ok) failures.push_back("package_not_installed");
  if (!response.service_active) failures.push_back("service_inactive");
  if (url_configured && !response.ctl_updated) failures.push_back("ctl_update_failed");
  response.ok = failures.empty();
  if (!failures.empty()) {
    response.message = join_texts(failures, ",");
  } else {
    response.message = url_configured ? "ok" : "sub_url_missing";
  }
  return response;
}

Result<VerifyResponse> verify_install_with_retry(const RouterCredentials& login, ApplicationHandle* app,
                                                 Env& env, CommandTraces& traces) {
  auto first = verify_install_impl(login, env, traces);
  if (first) return first;
  log_step(app, "Verification connection failed: " + first.error() + ". Waiting 3 seconds before retry...",
           current_redaction(traces));
  env.sleep_for(kVerifyRetryPause);
  log_step(app, "Retrying installation verification...", current_redaction(traces));
  auto second = verify_install_impl(login, env, traces);
  if (second) return second;
  return fail("first_error:" + first.error() + "; retry_error:" + second.error());
}

}  // namespace vexa::desktop
