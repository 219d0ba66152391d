#include "router/internal/contract/responses.h"

#include "router/internal/platform/json_reader.h"

namespace vexa::router::contract {

using platform::JsonWriter;
using platform::Omit;
constexpr Omit kOmit = Omit::kWhenEmpty;

void WriteJson(JsonWriter& w, const OKResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.TextField("message", r.message, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const LoginResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.TextField("userid", r.userid, kOmit);
  w.BoolField("requires_plan", r.requires_plan, kOmit);
  w.TextField("message", r.message, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ServicesResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.RawField("profile", r.profile, kOmit);
  w.RawField("services", r.services, kOmit);
  w.TextField("message", r.message, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PlanSelectResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.TextField("sub_url", r.sub_url, kOmit);
  w.RawField("service", r.service, kOmit);
  w.IntField("last_update", r.last_update, kOmit);
  w.TextField("last_update_h", r.last_update_h, kOmit);
  w.BoolField("apply_async", r.apply_async, kOmit);
  w.TextField("message", r.message, kOmit);
  w.TextField("code", r.code, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const StatusResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.TextField("enabled", r.enabled, kOmit);
  w.TextField("mode", r.mode, kOmit);
  w.TextField("region", r.region, kOmit);
  w.TextField("message", r.message, kOmit);
  w.TextField("code", r.code, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ProxiesResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.TextField("now", r.now, kOmit);
  w.TextListField("options", r.options, kOmit);
  w.BoolField("cached", r.cached, kOmit);
  w.TextField("message", r.message, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const SettingsResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.TextField("tun_device", r.tun_device, kOmit);
  w.TextField("message", r.message, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DiagResponse& r) {
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.TextField("id", r.id, kOmit);
  w.TextField("message", r.message, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DevResponse& r) {
  const DevStatsPayload& s = r.stats;
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.Key("stats");
  w.BeginObject();
  w.TextField("public_ip", s.public_ip);
  w.TextField("youtube_region", s.youtube_region);
  w.TextField("logs", s.logs);
  w.TextField("service_running", s.service_running);
  w.IntField("mem_free_b", s.mem_free_b);
  w.IntField("mem_total_b", s.mem_total_b);
  w.TextField("mem_free_h", s.mem_free_h);
  w.TextField("mem_total_h", s.mem_total_h);
  w.TextField("core_version", s.core_version);
  w.EndObject();
  w.TextField("message", r.message, kOmit);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConfigResponse& r) {
  const ConfigPayload& c = r.cfg;
  w.BeginObject();
  w.BoolField("ok", r.ok);
  w.Key("cfg");
  w.BeginObject();
  w.TextField("email", c.email);
  w.BoolField("logged_in", c.logged_in);
  w.TextField("credential_state", c.credential_state);
  w.TextField("userid", c.userid);
  w.TextField("plan_id", c.plan_id);
  w.TextField("mode", c.mode);
  w.TextField("region", c.region);
  w.TextField("tun_device", c.tun_device);
  w.TextField("unsupported_device", c.unsupported_device);
  w.TextField("enabled", c.enabled);
  w.TextField("proxy_backend", c.proxy_backend);
  w.TextField("requested_backend", c.requested_backend);
  w.TextField("effective_backend", c.effective_backend);
  w.TextField("subscription_client", c.subscription_client);
  w.TextField("user_agent", c.user_agent);
  w.BoolField("requires_plan", c.requires_plan);
  w.EndObject();
  w.Key("stats");
  w.BeginObject();
  w.TextField("service_running", r.stats.service_running);
  w.TextField("core_version", r.stats.core_version);
  w.EndObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const nlohmann::json& object) { w.Value(object); }

platform::Status ReadJson(std::string_view input, OKResponse& out) {
  const platform::JsonTextField fields[] = {{"ok", nullptr, &out.ok}, {"message", &out.message}};
  return platform::ReadJsonObject(input, "OKResponse", fields);
}

}  // namespace vexa::router::contract
