// The desktop library's plain records: requests of the router operations and the
// results that cross the command surface and the developer command line.
// Their JSON forms live with the command surface; their values are produced by
// the operations that return them. Member names are snake_case; where a record's
// JSON keys are camelCase (DeployPreseed, three keys of ExistingLoginResponse)
// the key is named beside the member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vexa::desktop {

// Request of the single-shot router operations.
struct RouterCredentials {
  std::string host;  // "host" or "host:port"; port 22 when absent
  std::string username;
  std::string password;
};

struct StepResult {
  bool ok = false;
  std::string message;

  static StepResult success(std::string message) { return {true, std::move(message)}; }
  bool operator==(const StepResult&) const = default;
};

// One progress step; `name` is a fixed snake_case identifier.
struct DeployStep {
  std::string name;
  bool ok = false;
  std::string message;
  bool operator==(const DeployStep&) const = default;
};

struct BackupEtcResponse {
  bool ok = false;
  std::string message;
  std::optional<std::string> backup_path;
  bool operator==(const BackupEtcResponse&) const = default;
};

// The computer's default gateway and what answered on it.
struct DetectGatewayResponse {
  bool ok = false;
  std::string message;
  std::optional<std::string> host;  // absent only for "gateway_not_found"
  bool http_luci = false;           // the plain web page points to LuCI
  bool https_webui = false;         // the HTTPS page answered 2xx or 3xx
  bool glinet_webui = false;        // that page carries a GL.iNet marker
  bool ssh_open = false;            // TCP port 22 accepted a connection
  bool operator==(const DetectGatewayResponse&) const = default;
};

// What device detection found on the router; the page keeps it and sends it back
// as `deviceInfo`.
struct DetectDeviceResponse {
  bool ok = false;  // the router's architecture was found
  std::string message;
  std::optional<std::string> model;
  std::optional<std::string> system;
  std::optional<std::string> release_version;
  std::optional<std::string> arch;
  std::optional<std::uint64_t> free_mb;
  std::optional<std::string> checked_path;     // "/overlay", or "/"
  std::optional<std::string> device_mode;      // "flash", "upgrade" or "install"
  std::optional<std::string> flash_reason;
  std::optional<std::string> flash_tool_path;
  bool operator==(const DetectDeviceResponse&) const = default;
};

// Whether the router package is installed and the router holds an account login.
// The ids are texts as stored on the router, even when they hold digits.
struct ExistingLoginResponse {
  bool ok = false;
  std::string message;
  bool installed = false;
  bool logged_in = false;  // JSON key "loggedIn"
  std::optional<std::string> email;
  std::optional<std::string> userid;
  std::optional<std::string> plan_id;    // JSON key "planId"
  std::optional<std::string> plan_port;  // JSON key "planPort"
  bool operator==(const ExistingLoginResponse&) const = default;
};

struct FetchPlansRequest {
  std::string email;     // used unchanged (no trimming)
  std::string password;
};

// One plan of the account, copied from the account service's service record.
struct PlanSummary {
  std::uint64_t service_id = 0;
  std::optional<std::uint64_t> port;
  std::string name;
  std::string billing_cycle;
  std::string next_due_date;
  std::string traffic_reset_date;
  bool operator==(const PlanSummary&) const = default;
};

struct FetchPlansResponse {
  bool ok = false;
  std::string message;
  std::optional<std::uint64_t> userid;  // absent on failure
  std::vector<PlanSummary> plans;       // empty on failure
  bool operator==(const FetchPlansResponse&) const = default;
};

// The account and plan settings written into the router's UCI section. JSON keys
// are camelCase: email, accountPassword, serviceId, userid, subUrl, planName,
// planCycle, planNextDue, planReset, planPort, trafficTotal, trafficDownload,
// trafficUpload.
struct DeployPreseed {
  std::string email;
  std::string account_password;
  std::uint64_t service_id = 0;
  std::optional<std::uint64_t> userid;
  std::optional<std::string> sub_url;
  std::optional<std::string> plan_name;
  std::optional<std::string> plan_cycle;
  std::optional<std::string> plan_next_due;
  std::optional<std::string> plan_reset;
  std::optional<std::uint64_t> plan_port;
  std::optional<double> traffic_total;
  std::optional<double> traffic_download;
  std::optional<double> traffic_upload;
  bool operator==(const DeployPreseed&) const = default;
};

struct VerifyResponse {
  bool ok = false;
  std::string message;
  bool opkg_ok = false;  // the router package is installed
  bool service_active = false;
  bool ctl_updated = false;  // the control script's update job succeeded
  bool operator==(const VerifyResponse&) const = default;
};

struct DeployResponse {
  bool ok = false;
  std::string message;
  std::vector<DeployStep> steps;
  std::optional<std::string> backup_path;  // no deployment takes a backup
  std::optional<std::string> remote_ipk_path;
  std::optional<VerifyResponse> verify;
  std::optional<std::string> device_model;
  std::optional<std::string> device_system;
  std::optional<std::string> device_release_version;
  std::optional<std::string> device_arch;
  std::optional<bool> device_is_glinet;
  bool operator==(const DeployResponse&) const = default;
};

struct FlashResponse {
  bool ok = false;
  std::string message;
  std::vector<DeployStep> steps;
  std::optional<std::string> remote_image_path;
  std::optional<std::string> device_model;
  std::optional<std::string> device_release_version;
  bool operator==(const FlashResponse&) const = default;
};

struct PackLogsResponse {
  bool ok = false;
  std::string message;
  std::optional<std::string> encrypted_zip_path;
  bool operator==(const PackLogsResponse&) const = default;
};

struct ManifestResponse {
  bool ok = false;
  std::string message;
  std::optional<std::string> manifest_json;
  bool operator==(const ManifestResponse&) const = default;
};

// A plan id as the quickstart file gave it: a number or a text, written back
// in the same form.
using QuickstartPlanId = std::variant<std::uint64_t, std::string>;

// Prefilled wizard values; each absent when the quickstart file lacks it.
struct QuickstartConfig {
  std::optional<std::string> host;
  std::optional<std::string> ssh_password;
  std::optional<std::string> vexa_email;
  std::optional<std::string> vexa_password;
  std::optional<QuickstartPlanId> plan_id;
  std::optional<bool> auto_start;
  bool operator==(const QuickstartConfig&) const = default;
};

}  // namespace vexa::desktop
