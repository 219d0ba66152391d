#include "router/internal/service/service_record.h"

#include "router/internal/platform/json_raw.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/value_text.h"

namespace vexa::router::service {

namespace {

using platform::JsonKind;
using platform::KindOfJson;

// Every member of `object` is offered to `take(key, value)`; the record's
// members claim theirs by key. Each record names each key once, so the exact
// match that the router's rule tries first finds the same member as the
// match without regard to case.
template <class Take>
bool EachMember(std::string_view object, Take take) {
  platform::JsonMembers members(object);
  std::string key;
  std::string_view value;
  while (members.Next(key, value))
    if (!take(key, value)) return false;
  return true;
}

bool Is(const std::string& key, const char* name) { return platform::EqualFoldAscii(key, name); }

// A text member: a string, or null for no change; anything else fails the record.
bool Text(std::string_view value, std::string* out) {
  if (KindOfJson(value) == JsonKind::kNull) return true;
  auto text = platform::JsonStringValue(value);
  if (!text) return false;
  *out = std::move(*text);
  return true;
}

// An object member: the object, or null for none; anything else fails the record.
bool Object(std::string_view value, std::optional<std::string_view>* out) {
  switch (KindOfJson(value)) {
    case JsonKind::kObject: *out = value; return true;
    case JsonKind::kNull: *out = std::nullopt; return true;
    default: return false;
  }
}

}  // namespace

std::optional<serviceRecord> decodeServiceRecord(std::string_view element) {
  if (KindOfJson(element) != JsonKind::kObject) return std::nullopt;
  serviceRecord r;
  std::optional<std::string_view> details, bandwidth;
  bool ok = EachMember(element, [&](const std::string& key, std::string_view value) {
    if (Is(key, "serviceid")) r.ServiceID = std::string(value);
    else if (Is(key, "name")) return Text(value, &r.Name);
    else if (Is(key, "billingcycle")) return Text(value, &r.BillingCycle);
    else if (Is(key, "nextduedate")) return Text(value, &r.NextDueDate);
    else if (Is(key, "trafficresetdate")) return Text(value, &r.TrafficResetDate);
    else if (Is(key, "details")) return Object(value, &details);
    return true;
  });
  if (!ok) return std::nullopt;
  if (details) {
    ok = EachMember(*details, [&](const std::string& key, std::string_view value) {
      if (Is(key, "port")) r.Details.Port = std::string(value);
      else if (Is(key, "bandwidth")) return Object(value, &bandwidth);
      return true;
    });
    if (!ok) return std::nullopt;
  }
  if (bandwidth) {
    (void)EachMember(*bandwidth, [&](const std::string& key, std::string_view value) {
      if (Is(key, "total")) r.Details.Bandwidth.Total = std::string(value);
      else if (Is(key, "download")) r.Details.Bandwidth.Download = std::string(value);
      else if (Is(key, "upload")) r.Details.Bandwidth.Upload = std::string(value);
      return true;
    });
  }
  return r;
}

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
  if (platform::CheckJson(services) || KindOfJson(services) != JsonKind::kArray) return std::nullopt;
  platform::JsonElements elements(services);
  std::string_view element;
  while (elements.Next(element)) {
    auto record = decodeServiceRecord(element);
    if (record && valueText(record->ServiceID) == plan_id)
      return selectedService{std::move(*record), std::string(element)};
  }
  return std::nullopt;
}

}  // namespace vexa::router::service
