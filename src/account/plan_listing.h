// The plan listing: logs in to the account service with the user's e-mail
// address and password and returns the account's user id and plans. Inside the
// desktop program (with an application handle) a successful listing also leaves
// an "api_profile:" line in the newest deploy log.
#pragma once

#include <cstdint>
#include <string>

#include "src/account/account_api.h"
#include "src/local/application_handle.h"
#include "src/local/env.h"
#include "src/records.h"
#include "src/result.h"

namespace vexa::desktop {

// Every failure of the service is reported inside the record (ok false, the last
// base's error text); the only error text is "http_client_failed: ...".
Result<FetchPlansResponse> fetch_plans_impl_inner(ApplicationHandle* app, const FetchPlansRequest& request,
                                                  const AccountService& service, Env& env);

// The same without an application handle: no log line (developer command line).
Result<FetchPlansResponse> fetch_plans_impl(const FetchPlansRequest& request, const AccountService& service);

// "api_profile:fetch_plans userid=.. email=.. firstname=.. lastname=..", the
// service's texts with their line breaks escaped so a reply cannot add lines.
std::string api_profile_line(const ApiProfile& profile);

}  // namespace vexa::desktop
