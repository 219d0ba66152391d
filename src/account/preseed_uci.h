// The command that wrote plan settings given field by field (e-mail, token,
// user id, plan id, subscription URL) is retired: plan settings now come from
// the account service. It still answers, so that a caller learns it does
// nothing rather than that it is unknown.
#pragma once

#include <string>

#include "src/records.h"
#include "src/result.h"

namespace vexa::desktop {

// Ignores its eight texts, touches no router and no file, and answers ok false
// with "preseed_uci not implemented".
Result<StepResult> preseed_uci(const std::string& host, const std::string& username, const std::string& password,
                               const std::string& email, const std::string& token, const std::string& userid,
                               const std::string& plan_id, const std::string& sub_url);

}  // namespace vexa::desktop
