#include "router/internal/service/service_record.h"

#include <strings.h>

#include "router/internal/service/value_text.h"

namespace vexa::router::service {

namespace {

using nlohmann::json;

// Calls `take(key, value)` for each member whose key is `name` exactly or
// without regard to letter case; a later member overrides an earlier one.
template <class Take>
void Member(const json& object, const char* name, Take take) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (::strcasecmp(it.key().c_str(), name) == 0) take(it.value());
}

// A text member: a string, or null for empty; anything else fails the record.
bool Text(const json& object, const char* name, std::string* out) {
  bool ok = true;
  Member(object, name, [&](const json& v) {
    if (v.is_string()) *out = v.get<std::string>();
    else if (!v.is_null()) ok = false;
  });
  return ok;
}

// An object member (or null); anything else fails the record.
bool Object(const json& object, const char* name, const json** out) {
  bool ok = true;
  Member(object, name, [&](const json& v) {
    if (v.is_object()) *out = &v;
    else if (!v.is_null()) ok = false;
    else *out = nullptr;
  });
  return ok;
}

void Any(const json& object, const char* name, json* out) {
  Member(object, name, [&](const json& v) { *out = v; });
}

std::optional<serviceRecord> Decode(const json& element) {
  if (!element.is_object()) return std::nullopt;
  serviceRecord r;
  Any(element, "serviceid", &r.ServiceID);
  if (!Text(element, "name", &r.Name) || !Text(element, "billingcycle", &r.BillingCycle) ||
      !Text(element, "nextduedate", &r.NextDueDate) || !Text(element, "trafficresetdate", &r.TrafficResetDate))
    return std::nullopt;
  const json* details = nullptr;
  if (!Object(element, "details", &details)) return std::nullopt;
  if (details) {
    Any(*details, "port", &r.Details.Port);
    const json* bandwidth = nullptr;
    if (!Object(*details, "bandwidth", &bandwidth)) return std::nullopt;
    if (bandwidth) {
      Any(*bandwidth, "total", &r.Details.Bandwidth.Total);
      Any(*bandwidth, "download", &r.Details.Bandwidth.Download);
      Any(*bandwidth, "upload", &r.Details.Bandwidth.Upload);
    }
  }
  return r;
}

}  // namespace

std::vector<std::string> planFactPairs(const serviceRecord& s) {
  return {"plan_name",     s.Name,
          "plan_cycle",    s.BillingCycle,
          "plan_next_due", s.NextDueDate,
          "plan_reset",    s.TrafficResetDate,
          "plan_port",     valueText(s.Details.Port),
          "traffic_total", valueText(s.Details.Bandwidth.Total),
          "traffic_download", valueText(s.Details.Bandwidth.Download),
          "traffic_upload", valueText(s.Details.Bandwidth.Upload)};
}

std::optional<selectedService> findSelectedService(std::string_view services, const std::string& plan_id) {
  json list = json::parse(services, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (const auto& element : list) {
    auto record = Decode(element);
    if (record && valueText(record->ServiceID) == plan_id) return selectedService{std::move(*record), element};
  }
  return std::nullopt;
}

}  // namespace vexa::router::service
