// Requests of the local API, read by the daemon from a body and by the `api`
// command line from standard input. Every member is text; a missing member
// stays empty. The daemon ignores decoding errors (keeping whatever members
// decoded), the command line reports them.
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::contract {

struct LoginRequest {
  std::string email;
  std::string token;  // the account password, as Basic authentication sends it
};

struct ServicesRequest {
  std::string userid;
};

struct PlanSelectRequest {
  std::string plan_id;
};

struct StatusRequest {
  std::string switch_;  // key "switch"
  std::string mode;
  std::string region;
  std::string current_region;  // key "currentRegion"
};

struct SettingsRequest {
  std::string proxy_backend;
  std::string tun_device;
  std::string tproxy_port;  // a text, not a number
};

platform::Status ReadJson(std::string_view input, LoginRequest& out);
platform::Status ReadJson(std::string_view input, ServicesRequest& out);
platform::Status ReadJson(std::string_view input, PlanSelectRequest& out);
platform::Status ReadJson(std::string_view input, StatusRequest& out);
platform::Status ReadJson(std::string_view input, SettingsRequest& out);

}  // namespace vexa::router::contract
