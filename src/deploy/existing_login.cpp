#include "src/deploy/existing_login.h"

#include "src/deploy/package_session.h"
#include "src/ssh/remote_command.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

Result<ExistingLoginResponse> detect_existing_login_impl(const RouterCredentials& login,
                                                         CommandTraces& traces) {
  auto checked = connect_with_package_state(login, traces);
  if (!checked) return fail(checked.error());
  if (!checked->installed) return ExistingLoginResponse{true, "not_installed", false, false, {}, {}, {}, {}};
  const SshSession& session = checked->session;

  namespace o = router::option;
  std::optional<std::string> values[6];
  const std::string_view options[6] = {o::kEmail, o::kToken, o::kUserid, o::kPlanId, o::kPlanPort, o::kSubUrl};
  for (int i = 0; i < 6; ++i) {
    auto value = read_uci_value(session, router::uci_option_path(options[i]));
    if (!value) return fail(value.error());
    values[i] = std::move(*value);
  }
  const auto& [email, token, userid, plan_id, plan_port, sub_url] = values;
  ExistingLoginResponse response{true, "", true, false, email, userid, plan_id, plan_port};
  if (!email || !token) {
    response.message = "missing_login_fields";
  } else if (!userid || !plan_id || !sub_url) {
    response.message = "missing_subscription_fields";
  } else {
    auto output = run_command_impl(session, std::string(router::kCtlScript) + " profile", true);
    if (!output) return fail(output.error());
    if (output->status == 0) {
      response.message = "existing_login_confirmed";
      response.logged_in = true;
    } else {
      response.message = "ctl_profile_failed:status=" + std::to_string(output->status);
    }
  }
  return response;
}

}  // namespace vexa::desktop
