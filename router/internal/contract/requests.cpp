#include "router/internal/contract/requests.h"

#include "router/internal/platform/json_reader.h"

namespace vexa::router::contract {

using platform::JsonTextField;
using platform::ReadJsonObject;
using platform::Status;

Status ReadJson(std::string_view input, LoginRequest& out) {
  const JsonTextField fields[] = {{"email", &out.email}, {"token", &out.token}};
  return ReadJsonObject(input, "LoginRequest", fields);
}

Status ReadJson(std::string_view input, ServicesRequest& out) {
  const JsonTextField fields[] = {{"userid", &out.userid}};
  return ReadJsonObject(input, "ServicesRequest", fields);
}

Status ReadJson(std::string_view input, PlanSelectRequest& out) {
  const JsonTextField fields[] = {{"plan_id", &out.plan_id}};
  return ReadJsonObject(input, "PlanSelectRequest", fields);
}

Status ReadJson(std::string_view input, StatusRequest& out) {
  const JsonTextField fields[] = {
      {"switch", &out.switch_}, {"mode", &out.mode}, {"region", &out.region}, {"currentRegion", &out.current_region}};
  return ReadJsonObject(input, "StatusRequest", fields);
}

Status ReadJson(std::string_view input, SettingsRequest& out) {
  const JsonTextField fields[] = {
      {"proxy_backend", &out.proxy_backend}, {"tun_device", &out.tun_device}, {"tproxy_port", &out.tproxy_port}};
  return ReadJsonObject(input, "SettingsRequest", fields);
}

}  // namespace vexa::router::contract
