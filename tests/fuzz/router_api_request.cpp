// Requests of the local API, as the daemon reads a body and the `api`
// command line reads standard input: every record, any bytes. A request
// written with the router's own JSON writer reads back as the same record.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "router/internal/contract/requests.h"
#include "router/internal/platform/json_writer.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router;

namespace {

// The writer replaces invalid UTF-8, so only valid texts can round-trip.
bool valid_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string object_of(std::initializer_list<std::pair<const char*, const std::string*>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    platform::AppendJsonString(out, key);
    out += ":";
    platform::AppendJsonString(out, *value);
  }
  return out + "}";
}

template <class Record>
Record read_ok(const std::string& text) {
  Record r;
  auto status = contract::ReadJson(text, r);
  VEXA_FUZZ_CHECK(status.ok(), text + " -> " + (status.ok() ? "" : status.error()));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  if (in.byte() & 1) {
    // Written, then read back.
    std::string a(in.part()), b(in.part()), c(in.part()), d(in.part());
    for (const std::string* s : {&a, &b, &c, &d})
      if (!valid_utf8(*s)) return 0;
    auto login = read_ok<contract::LoginRequest>(object_of({{"email", &a}, {"token", &b}}));
    VEXA_FUZZ_CHECK(login.email == a && login.token == b, a);
    auto status = read_ok<contract::StatusRequest>(
        object_of({{"switch", &a}, {"mode", &b}, {"region", &c}, {"currentRegion", &d}}));
    VEXA_FUZZ_CHECK(status.switch_ == a && status.mode == b && status.region == c && status.current_region == d, a);
    auto settings = read_ok<contract::SettingsRequest>(
        object_of({{"proxy_backend", &a}, {"tun_device", &b}, {"tproxy_port", &c}}));
    VEXA_FUZZ_CHECK(settings.proxy_backend == a && settings.tun_device == b && settings.tproxy_port == c, a);
    return 0;
  }
  const std::string_view body = in.rest();
  contract::LoginRequest login;
  contract::ServicesRequest services;
  contract::PlanSelectRequest plan;
  contract::StatusRequest status;
  contract::SettingsRequest settings;
  (void)contract::ReadJson(body, login);
  (void)contract::ReadJson(body, services);
  (void)contract::ReadJson(body, plan);
  (void)contract::ReadJson(body, status);
  (void)contract::ReadJson(body, settings);
  return 0;
}
