#include "src/account/plan_listing.h"

#include <functional>

#include "src/diagnostics/deploy_log.h"
#include "src/text/redaction.h"
#include "src/text/text_format.h"
#include "src/version.h"

namespace vexa::desktop {
namespace {

namespace fs = std::filesystem;

// Appends the line to the newest deploy log, creating a log when there is none.
// Every failure is dropped: the listing's result does not depend on the log.
void append_profile_line(ApplicationHandle& app, const std::string& line, Env& env) {
  auto folder = log_dir(app);
  if (!folder) return;
  if (auto latest = latest_log_file(*folder)) {
    (void)append_log_line(*latest, line);
    return;
  }
  auto seconds = env.unix_seconds();
  if (!seconds) return;
  (void)write_new_log(*folder, *seconds,
                      "timestamp: " + std::to_string(*seconds) + "\ninstaller_version: " +
                          std::string(kInstallerVersion) + "\n" + printable_line(line) + "\n");
}

// The listing itself: the first base that answers both requests gives the
// record; `on_profile` sees that base's profile before the record is built.
Result<FetchPlansResponse> list_plans(const FetchPlansRequest& request, const AccountService& service,
                                      const std::function<void(const ApiProfile&)>& on_profile) {
  auto client = api_client(service);
  if (!client) return fail(client.error());

  std::string latest_error;
  for (const std::string& base : client->bases()) {
    auto userid = api_post_sessions(*client, base, request.email, request.password);
    if (!userid) {
      latest_error = userid.error();
      continue;
    }
    auto all = api_get_all_in_one(*client, base, request.email, request.password, *userid);
    if (!all) {
      latest_error = all.error();
      continue;
    }
    on_profile(all->profile);
    FetchPlansResponse response{true, "ok", *userid, {}};
    for (const ApiService& s : all->services) {
      std::optional<std::uint64_t> port;
      if (s.details) port = s.details->port;
      response.plans.push_back(
          PlanSummary{s.serviceid, port, s.name, s.billingcycle, s.nextduedate, s.trafficresetdate});
    }
    return response;
  }
  return FetchPlansResponse{false, latest_error, std::nullopt, {}};
}

}  // namespace

std::string api_profile_line(const ApiProfile& p) {
  // Values from the account service go into a line-oriented log: printed as the
  // developer command line prints them, they stay on their line.
  return "api_profile:fetch_plans userid=" + std::to_string(p.userid) + " email=" + printable_line(p.email) +
         " firstname=" + printable_line(p.firstname.value_or("")) +
         " lastname=" + printable_line(p.lastname.value_or(""));
}

Result<FetchPlansResponse> fetch_plans_impl_inner(ApplicationHandle* app, const FetchPlansRequest& request,
                                                  const AccountService& service, Env& env) {
  return list_plans(request, service, [&](const ApiProfile& profile) {
    // The account's own texts, cleared of its password (which a user may have
    // made their name or e-mail address) like every text the program writes.
    if (!app) return;
    append_profile_line(*app, Redaction({request.password}).without_held_back(api_profile_line(profile)), env);
  });
}

Result<FetchPlansResponse> fetch_plans_impl(const FetchPlansRequest& request,
                                            const AccountService& service) {
  return list_plans(request, service, [](const ApiProfile&) {});
}

}  // namespace vexa::desktop
