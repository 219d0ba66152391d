// Services records leave the router without their secrets: the account
// service's services list holds subscription URLs and passwords that the web
// interface must never see.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vexa::router::service {

// `raw` with "password", "passwd", "token", "sub_url" and "subscription_url"
// removed from every object at any depth, written again as compact JSON
// (sorted keys, numbers as doubles in their shortest form). Empty input, input
// that is not JSON and input nested too deeply come back unchanged.
std::string redactServiceSecrets(const std::string& raw);
// The walk itself, in place; false when the value is nested too deeply.
bool redactServiceSecretsValue(nlohmann::json& value);

}  // namespace vexa::router::service
