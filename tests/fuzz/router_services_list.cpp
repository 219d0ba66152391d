// The account's services list as plan selection and the plan refresh read it
// (FindSelectedService), off its text and without a tree: a list of any size
// or depth ends no run; the list's elements and members as the reader walks
// them are those a JSON parser sees; the selected service is the first
// element that decodes as a record and whose service id, as value text, is the
// plan id; and what leaves the router of it holds no secret.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "router/internal/platform/json_raw.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/service/service_record.h"
#include "router/internal/service/service_secrets.h"
#include "router/internal/service/value_text.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/router_shared.h"

using namespace vexa::router;
using nlohmann::json;

namespace {

// The walker against the parser, one level: elements in order, members in
// order (a parser keeps the last of two equal keys; the walker hands both).
void check_walk(std::string_view raw, const json& value) {
  if (value.is_array()) {
    platform::JsonElements elements(raw);
    std::string_view element;
    size_t i = 0;
    for (; elements.Next(element); ++i) {
      VEXA_FUZZ_CHECK(i < value.size(), std::string(raw));
      VEXA_FUZZ_CHECK(json::parse(element) == value[i], std::string(element));
    }
    VEXA_FUZZ_CHECK(i == value.size(), std::string(raw));
  } else if (value.is_object()) {
    platform::JsonMembers members(raw);
    std::string key;
    std::string_view member;
    while (members.Next(key, member)) {
      VEXA_FUZZ_CHECK(value.contains(key), key);
      VEXA_FUZZ_CHECK(json::accept(member), std::string(member));  // a whole value: parses alone
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::string plan_id(in.part());
  const std::string services(in.rest());

  const auto selected = service::FindSelectedService(services, plan_id);
  if (platform::CheckJson(services)) {
    VEXA_FUZZ_CHECK(!selected, services);
    return 0;
  }
  // Within the bound: trees may be built here to check the reader.
  const json list = json::parse(services);
  check_walk(services, list);
  if (!list.is_array()) {
    VEXA_FUZZ_CHECK(!selected, services);
    return 0;
  }
  platform::JsonElements elements(services);
  std::string_view element;
  while (elements.Next(element)) {
    check_walk(element, json::parse(element));
    auto record = service::DecodeServiceRecord(element);
    if (!record || service::ValueText(record->service_id) != plan_id) continue;
    // The first match is the one selected: the same element of the list.
    VEXA_FUZZ_CHECK(selected && selected->raw == element, services);
    VEXA_FUZZ_CHECK(service::PlanFactPairs(selected->record).size() == 16, services);
    const std::string shown = service::RedactServiceSecrets(selected->raw);
    VEXA_FUZZ_CHECK(!vexa::fuzz::holds_service_secret(json::parse(shown)), shown);
    return 0;
  }
  VEXA_FUZZ_CHECK(!selected, services);
  return 0;
}
