// serviceRecord: one plan of the account's services list as the account
// service sends it, and the lookup of the selected plan in that list. Port
// and traffic figures are loosely typed on the wire (numbers or texts), so
// they stay JSON values until they are stored through their value text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::router::service {

struct serviceRecord {
  nlohmann::json ServiceID;  // null when missing
  std::string Name;
  std::string BillingCycle;
  std::string NextDueDate;
  std::string TrafficResetDate;
  struct {
    nlohmann::json Port;
    struct {
      nlohmann::json Total;
      nlohmann::json Download;
      nlohmann::json Upload;
    } Bandwidth;
  } Details;
};

struct selectedService {
  serviceRecord record;
  nlohmann::json raw;  // the list element as received
};

// The eight plan facts of a record as the settings keep them: plan_name,
// plan_cycle, plan_next_due, plan_reset, then the value texts of the port and
// the three traffic figures.
std::vector<std::string> planFactPairs(const serviceRecord& s);

// The first element of the services list (raw JSON, an array) that decodes as
// a record and whose service id, as value text, equals `plan_id`.
std::optional<selectedService> findSelectedService(std::string_view services, const std::string& plan_id);

}  // namespace vexa::router::service
