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

std::optional<ServiceRecord> DecodeServiceRecord(std::string_view element) {
  if (KindOfJson(element) != JsonKind::kObject) return std::nullopt;
  ServiceRecord r;
  std::optional<std::string_view> details, bandwidth;
  bool ok = EachMember(element, [&](const std::string& key, std::string_view value) {
    if (Is(key, "serviceid")) r.service_id = std::string(value);
    else if (Is(key, "name")) return Text(value, &r.name);
    else if (Is(key, "billingcycle")) return Text(value, &r.billing_cycle);
    else if (Is(key, "nextduedate")) return Text(value, &r.next_due_date);
    else if (Is(key, "trafficresetdate")) return Text(value, &r.traffic_reset_date);
    else if (Is(key, "details")) return Object(value, &details);
    return true;
  });
  if (!ok) return std::nullopt;
  if (details) {
    ok = EachMember(*details, [&](const std::string& key, std::string_view value) {
      if (Is(key, "port")) r.details.port = std::string(value);
      else if (Is(key, "bandwidth")) return Object(value, &bandwidth);
      return true;
    });
    if (!ok) return std::nullopt;
  }
  if (bandwidth) {
    (void)EachMember(*bandwidth, [&](const std::string& key, std::string_view value) {
      if (Is(key, "total")) r.details.bandwidth.total = std::string(value);
      else if (Is(key, "download")) r.details.bandwidth.download = std::string(value);
      else if (Is(key, "upload")) r.details.bandwidth.upload = std::string(value);
      return true;
    });
  }
  return r;
}

std::vector<std::string> PlanFactPairs(const ServiceRecord& s) {
  return {"plan_name",     s.name,
          "plan_cycle",    s.billing_cycle,
          "plan_next_due", s.next_due_date,
          "plan_reset",    s.traffic_reset_date,
          "plan_port",     ValueText(s.details.port),
          "traffic_total", ValueText(s.details.bandwidth.total),
          "traffic_download", ValueText(s.details.bandwidth.download),
          "traffic_upload", ValueText(s.details.bandwidth.upload)};
}

std::optional<SelectedService> FindSelectedService(std::string_view services, const std::string& plan_id) {
  if (platform::CheckJson(services) || KindOfJson(services) != JsonKind::kArray) return std::nullopt;
  platform::JsonElements elements(services);
  std::string_view element;
  while (elements.Next(element)) {
    auto record = DecodeServiceRecord(element);
    if (record && ValueText(record->service_id) == plan_id)
      return SelectedService{std::move(*record), std::string(element)};
  }
  return std::nullopt;
}

}  // namespace vexa::router::service
