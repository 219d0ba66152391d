// Services records leave the router without their secrets: the account
// service's services list holds subscription URLs and passwords that the web
// interface must never see.
#pragma once

#include <string>
#include <string_view>

namespace vexa::router::service {

// `raw` with "password", "passwd", "token", "sub_url" and "subscription_url"
// removed from every object at any depth, written again as compact JSON
// (sorted keys, numbers as doubles in their shortest form). Empty input, input
// that is not JSON (a number no double holds included) and input nested too
// deeply come back unchanged. The list
// is rewritten off its text, one object's member list at a time, never as a
// tree.
std::string RedactServiceSecrets(std::string_view raw);

}  // namespace vexa::router::service
