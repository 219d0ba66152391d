// JSON forms of the command records: every record a command answers is written as
// compact JSON with all keys in a fixed order and null for absent values; the two
// records the page sends back (`deviceInfo`, `preseed`) are read from an object
// or an array. Writing cannot fail; a reading error is one text naming the
// failure, the value or key concerned and what was expected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/records.h"
#include "src/result.h"
#include "src/text/redaction.h"

namespace vexa::desktop::app {

std::string to_json_text(const StepResult& record);
std::string to_json_text(const DetectGatewayResponse& record);
std::string to_json_text(const DetectDeviceResponse& record);
std::string to_json_text(const ExistingLoginResponse& record);
std::string to_json_text(const FetchPlansResponse& record);
std::string to_json_text(const PlanSummary& record);
std::string to_json_text(const DeployPreseed& record);
std::string to_json_text(const DeployResponse& record);
std::string to_json_text(const DeployStep& record);
std::string to_json_text(const VerifyResponse& record);
std::string to_json_text(const FlashResponse& record);
std::string to_json_text(const PackLogsResponse& record);
std::string to_json_text(const ManifestResponse& record);
std::string to_json_text(const BackupEtcResponse& record);
std::string to_json_text(const QuickstartConfig& record);
// The quickstart command answers a bare null when there are no settings.
std::string to_json_text(const std::optional<QuickstartConfig>& record);
// The two bundled-file commands answer a JSON string.
std::string to_json_text(std::string_view text);

// Where the texts of a reply come from, and so what the edge where it leaves
// the program takes out of them (src/text/redaction.h).
enum class ReplyTexts {
  // A router's words may be in any text: sensitive lines and held-back values.
  router,
  // The account service's texts (plan names, its messages, the HTTP client's
  // faults): held-back values only. A plan may well be named "Token Plan".
  account,
  // A device record: as `router`, but a member that holds one of the words
  // detection writes of its own (device_mode "flash", ...) stays as it is,
  // whatever a password is: the page chooses its flow by them
  // (src/router_ops/device_detection.h).
  device,
};

// The edge of every record that leaves the program: the record with each of
// its texts cleared as its kind says (FetchPlansResponse: account,
// DetectDeviceResponse: device, the others: router), numbers and flags
// unchanged.
StepResult redacted(StepResult record, const Redaction& redaction);
DetectGatewayResponse redacted(DetectGatewayResponse record, const Redaction& redaction);
DetectDeviceResponse redacted(DetectDeviceResponse record, const Redaction& redaction);
ExistingLoginResponse redacted(ExistingLoginResponse record, const Redaction& redaction);
FetchPlansResponse redacted(FetchPlansResponse record, const Redaction& redaction);
VerifyResponse redacted(VerifyResponse record, const Redaction& redaction);
BackupEtcResponse redacted(BackupEtcResponse record, const Redaction& redaction);
DeployResponse redacted(DeployResponse record, const Redaction& redaction);

// The same for a record's JSON text as to_json_text wrote it: every string
// value cleared as `texts` says; keys, their order, numbers and the compact
// form as they were.
std::string redacted_json_text(std::string_view text, const Redaction& redaction,
                               ReplyTexts texts = ReplyTexts::router);

// Reads an optional record argument: `value` is what the argument object holds
// under the record's key, or null when the key is missing. A missing key or a
// JSON null gives no record.
Result<std::optional<DetectDeviceResponse>> read_device_info(const nlohmann::json* value);
Result<std::optional<DeployPreseed>> read_preseed(const nlohmann::json* value);

// The plain value kinds, by the same rules as the records' fields: a JSON
// string; an unsigned 64-bit number written as a non-negative integer (a
// negative one is a value error; a fraction, an exponent or any other value a
// type error).
Result<std::string> read_text_value(const nlohmann::json& value);
Result<std::uint64_t> read_unsigned_value(const nlohmann::json& value);

}  // namespace vexa::desktop::app
