#include "router/internal/contract/responses.h"

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "router/internal/platform/json_reader.h"

namespace vexa::router::contract {

namespace {

using platform::JsonWriter;
using platform::Omit;
constexpr Omit kKeep = Omit::kNever;
constexpr Omit kOmit = Omit::kWhenEmpty;

// A member holding raw JSON, written as that value.
struct Raw {
  const std::string& json;
};

// `R` is the record, or the record const when it is written.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

// Each record's members in written order, with their keys and whether an
// empty one is left out. One list drives both the writer and the reader, so
// the two cannot drift apart.
constexpr void Fields(RecordOf<OKResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("message", r.message, kOmit);
}

constexpr void Fields(RecordOf<LoginResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("userid", r.userid, kOmit);
  v("requires_plan", r.requires_plan, kOmit);
  v("message", r.message, kOmit);
}

constexpr void Fields(RecordOf<ServicesResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("profile", Raw{r.profile}, kOmit);
  v("services", Raw{r.services}, kOmit);
  v("message", r.message, kOmit);
}

constexpr void Fields(RecordOf<PlanSelectResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("sub_url", r.sub_url, kOmit);
  v("service", Raw{r.service}, kOmit);
  v("last_update", r.last_update, kOmit);
  v("last_update_h", r.last_update_h, kOmit);
  v("apply_async", r.apply_async, kOmit);
  v("message", r.message, kOmit);
  v("code", r.code, kOmit);
}

constexpr void Fields(RecordOf<StatusResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("enabled", r.enabled, kOmit);
  v("mode", r.mode, kOmit);
  v("region", r.region, kOmit);
  v("message", r.message, kOmit);
  v("code", r.code, kOmit);
}

constexpr void Fields(RecordOf<ProxiesResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("now", r.now, kOmit);
  v("options", r.options, kOmit);
  v("cached", r.cached, kOmit);
  v("message", r.message, kOmit);
}

constexpr void Fields(RecordOf<SettingsResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("tun_device", r.tun_device, kOmit);
  v("message", r.message, kOmit);
}

constexpr void Fields(RecordOf<DiagResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("id", r.id, kOmit);
  v("message", r.message, kOmit);
}

constexpr void Fields(RecordOf<DevStatsPayload> auto& r, auto&& v) {
  v("public_ip", r.public_ip, kKeep);
  v("youtube_region", r.youtube_region, kKeep);
  v("logs", r.logs, kKeep);
  v("service_running", r.service_running, kKeep);
  v("mem_free_b", r.mem_free_b, kKeep);
  v("mem_total_b", r.mem_total_b, kKeep);
  v("mem_free_h", r.mem_free_h, kKeep);
  v("mem_total_h", r.mem_total_h, kKeep);
  v("core_version", r.core_version, kKeep);
}

constexpr void Fields(RecordOf<DevResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("stats", r.stats, kKeep);
  v("message", r.message, kOmit);
}

constexpr void Fields(RecordOf<ConfigPayload> auto& r, auto&& v) {
  v("email", r.email, kKeep);
  v("logged_in", r.logged_in, kKeep);
  v("credential_state", r.credential_state, kKeep);
  v("userid", r.userid, kKeep);
  v("plan_id", r.plan_id, kKeep);
  v("mode", r.mode, kKeep);
  v("region", r.region, kKeep);
  v("tun_device", r.tun_device, kKeep);
  v("unsupported_device", r.unsupported_device, kKeep);
  v("enabled", r.enabled, kKeep);
  v("proxy_backend", r.proxy_backend, kKeep);
  v("requested_backend", r.requested_backend, kKeep);
  v("effective_backend", r.effective_backend, kKeep);
  v("subscription_client", r.subscription_client, kKeep);
  v("user_agent", r.user_agent, kKeep);
  v("requires_plan", r.requires_plan, kKeep);
}

constexpr void Fields(RecordOf<StatsPayload> auto& r, auto&& v) {
  v("service_running", r.service_running, kKeep);
  v("core_version", r.core_version, kKeep);
}

constexpr void Fields(RecordOf<ConfigResponse> auto& r, auto&& v) {
  v("ok", r.ok, kKeep);
  v("cfg", r.cfg, kKeep);
  v("stats", r.stats, kKeep);
}

template <class T>
void WriteRecord(JsonWriter& w, const T& record) {
  w.BeginObject();
  Fields(record, [&w](const char* key, const auto& value, Omit omit) {
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<V, bool>) w.BoolField(key, value, omit);
    else if constexpr (std::is_same_v<V, std::string>) w.TextField(key, value, omit);
    else if constexpr (std::is_same_v<V, std::int64_t>) w.IntField(key, value, omit);
    else if constexpr (std::is_same_v<V, std::vector<std::string>>) w.TextListField(key, value, omit);
    else if constexpr (std::is_same_v<V, Raw>) w.RawField(key, value.json, omit);
    else {  // a nested record, never omitted
      w.Key(key);
      WriteRecord(w, value);
    }
  });
  w.EndObject();
}

// Reads a record of text and flag members only (records of up to eight). The
// list is counted at run time: clang cannot size an array by a constant
// expression that builds a record holding std::string.
template <class T>
platform::Status ReadRecord(std::string_view input, std::string_view name, T& record) {
  std::array<platform::JsonTextField, 8> fields{};
  std::size_t n = 0;
  Fields(record, [&fields, &n](const char* key, auto& value, Omit) {
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<V, std::string>) fields.at(n++) = {key, &value};
    else if constexpr (std::is_same_v<V, bool>) fields.at(n++) = {key, nullptr, &value};
    else static_assert(!sizeof(V), "only text and flag members are read");
  });
  return platform::ReadJsonObject(input, name, std::span(fields.data(), n));
}

}  // namespace

void WriteJson(JsonWriter& w, const OKResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const LoginResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const ServicesResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const PlanSelectResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const StatusResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const ProxiesResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const SettingsResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const DiagResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const DevResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const ConfigResponse& r) { WriteRecord(w, r); }
void WriteJson(JsonWriter& w, const nlohmann::json& object) { w.Value(object); }

platform::Status ReadJson(std::string_view input, OKResponse& out) { return ReadRecord(input, "OKResponse", out); }

}  // namespace vexa::router::contract
