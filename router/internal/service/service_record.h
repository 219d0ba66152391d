// ServiceRecord: one plan of the account's services list as the account
// service sends it, and the lookup of the selected plan in that list. Port
// and traffic figures are loosely typed on the wire (numbers or texts), so
// they stay JSON text until they are stored through their value text.
//
// The list is read off its text element by element (no tree of it is built),
// after a check of the whole list's syntax and nesting: a list nested too
// deeply reads as no list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::router::service {

struct ServiceRecord {
  std::string service_id;  // JSON text; empty when missing
  std::string name;
  std::string billing_cycle;
  std::string next_due_date;
  std::string traffic_reset_date;
  struct {
    std::string port;  // JSON text, as service_id
    struct {
      std::string total;
      std::string download;
      std::string upload;
    } bandwidth;
  } details;
};

struct SelectedService {
  ServiceRecord record;
  std::string raw;  // the list element as received
};

// The eight plan facts of a record as the settings keep them: plan_name,
// plan_cycle, plan_next_due, plan_reset, then the value texts of the port and
// the three traffic figures.
std::vector<std::string> PlanFactPairs(const ServiceRecord& s);

// One element of the list decoded: nothing when it is not an object or a
// member has the wrong type. Keys match exactly, then without regard to
// letter case; of two members with one key the later counts. `element` must
// be checked JSON.
std::optional<ServiceRecord> DecodeServiceRecord(std::string_view element);

// The first element of the services list (raw JSON, an array) that decodes as
// a record and whose service id, as value text, equals `plan_id`.
std::optional<SelectedService> FindSelectedService(std::string_view services, const std::string& plan_id);

}  // namespace vexa::router::service
