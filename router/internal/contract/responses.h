// Replies of the local API. Members are written in the order declared here;
// `ok` comes first and `message` last (or just before `code`). Members marked
// "omitted when empty" are left out when they hold an empty text, false, zero,
// an empty list or no raw JSON. Raw members hold JSON received from the
// account service and are written as that value; invalid raw JSON fails the
// whole reply. Flags that mirror UCI options are texts ("1"/"0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/platform/json_writer.h"
#include "router/internal/platform/result.h"

namespace vexa::router::contract {

struct OKResponse {
  bool ok = false;
  std::string message;  // omitted when empty
};

struct LoginResponse {
  bool ok = false;
  std::string userid;          // omitted when empty
  bool requires_plan = false;  // omitted when false
  std::string message;         // omitted when empty
};

struct ServicesResponse {
  bool ok = false;
  std::string profile;   // raw JSON, omitted when absent
  std::string services;  // raw JSON, omitted when absent
  std::string message;   // omitted when empty
};

struct PlanSelectResponse {
  bool ok = false;
  std::string sub_url;           // omitted when empty
  std::string service;           // raw JSON, omitted when absent
  std::int64_t last_update = 0;  // Unix seconds, omitted when 0
  std::string last_update_h;     // omitted when empty
  bool apply_async = false;      // omitted when false
  std::string message;           // omitted when empty
  std::string code;              // omitted when empty
};

struct StatusResponse {  // every text omitted when empty
  bool ok = false;
  std::string enabled;
  std::string mode;
  std::string region;
  std::string message;
  std::string code;
};

struct ProxiesResponse {
  bool ok = false;
  std::string now;                   // omitted when empty
  std::vector<std::string> options;  // omitted when empty
  bool cached = false;               // omitted when false
  std::string message;               // omitted when empty
};

struct SettingsResponse {
  bool ok = false;
  std::string tun_device;  // omitted when empty
  std::string message;     // omitted when empty
};

struct DiagResponse {
  bool ok = false;
  std::string id;       // omitted when empty
  std::string message;  // omitted when empty
};

// Nested records: no member is ever omitted.
struct DevStatsPayload {
  std::string public_ip;
  std::string youtube_region;
  std::string logs;
  std::string service_running;
  std::int64_t mem_free_b = 0;
  std::int64_t mem_total_b = 0;
  std::string mem_free_h;
  std::string mem_total_h;
  std::string core_version;
};

struct DevResponse {
  bool ok = false;
  DevStatsPayload stats;
  std::string message;  // omitted when empty
};

struct ConfigPayload {
  std::string email;
  bool logged_in = false;
  std::string credential_state;
  std::string userid;
  std::string plan_id;
  std::string mode;
  std::string region;
  std::string tun_device;
  std::string unsupported_device;
  std::string enabled;
  std::string proxy_backend;
  std::string requested_backend;
  std::string effective_backend;
  std::string subscription_client;
  std::string user_agent;
  bool requires_plan = false;
};

struct StatsPayload {
  std::string service_running;
  std::string core_version;
};

struct ConfigResponse {  // no message
  bool ok = false;
  ConfigPayload cfg;
  StatsPayload stats;
};

void WriteJson(platform::JsonWriter& w, const OKResponse& r);
void WriteJson(platform::JsonWriter& w, const LoginResponse& r);
void WriteJson(platform::JsonWriter& w, const ServicesResponse& r);
void WriteJson(platform::JsonWriter& w, const PlanSelectResponse& r);
void WriteJson(platform::JsonWriter& w, const StatusResponse& r);
void WriteJson(platform::JsonWriter& w, const ProxiesResponse& r);
void WriteJson(platform::JsonWriter& w, const SettingsResponse& r);
void WriteJson(platform::JsonWriter& w, const DiagResponse& r);
void WriteJson(platform::JsonWriter& w, const DevResponse& r);
void WriteJson(platform::JsonWriter& w, const ConfigResponse& r);
// A map-built object: keys come out sorted.
void WriteJson(platform::JsonWriter& w, const nlohmann::json& object);

// The daemon's {ok, message} read back by the command line, by the rules of
// every router JSON input (keys exact, then in any letter case).
platform::Status ReadJson(std::string_view input, OKResponse& out);

// The reply as the local API writes it: indented by two spaces, no final newline.
template <class Record>
platform::Result<std::string> EncodeJson(const Record& record) {
  platform::JsonWriter w;
  WriteJson(w, record);
  return w.Finish();
}

}  // namespace vexa::router::contract
