#include "src/app/record_json.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/router_ops/device_detection.h"
#include "src/text/json_text.h"

namespace vexa::desktop::app {
namespace {

using nlohmann::json;

// Each record's keys in written order. The same list drives the writer and the
// reader, so the two cannot drift apart. `array_min` is how many leading
// elements the array form must carry; the record's optional fields after it may
// be left off. Records only ever written leave `expected` and `array_min`
// unread, which clang would warn of.
template <class T>
struct Record;

#define VEXA_RECORD(Type, min)                           \
  template <>                                            \
  struct Record<Type> {                                  \
    [[maybe_unused]] static constexpr const char* expected = "struct " #Type; \
    [[maybe_unused]] static constexpr std::size_t array_min = min;        \
    template <class R, class V>                          \
    static void fields(R& r, V&& v);                     \
  };                                                     \
  template <class R, class V>                            \
  void Record<Type>::fields(R& r, V&& v)

VEXA_RECORD(StepResult, 2) {
  v("ok", r.ok), v("message", r.message);
}
VEXA_RECORD(DetectGatewayResponse, 7) {
  v("ok", r.ok), v("message", r.message), v("host", r.host), v("http_luci", r.http_luci),
      v("https_webui", r.https_webui), v("glinet_webui", r.glinet_webui), v("ssh_open", r.ssh_open);
}
VEXA_RECORD(DetectDeviceResponse, 11) {
  v("ok", r.ok), v("message", r.message), v("model", r.model), v("system", r.system),
      v("release_version", r.release_version), v("arch", r.arch), v("free_mb", r.free_mb),
      v("checked_path", r.checked_path), v("device_mode", r.device_mode),
      v("flash_reason", r.flash_reason), v("flash_tool_path", r.flash_tool_path);
}
VEXA_RECORD(ExistingLoginResponse, 8) {
  v("ok", r.ok), v("message", r.message), v("installed", r.installed), v("loggedIn", r.logged_in),
      v("email", r.email), v("userid", r.userid), v("planId", r.plan_id),
      v("planPort", r.plan_port);
}
VEXA_RECORD(PlanSummary, 6) {
  v("service_id", r.service_id), v("port", r.port), v("name", r.name),
      v("billing_cycle", r.billing_cycle), v("next_due_date", r.next_due_date),
      v("traffic_reset_date", r.traffic_reset_date);
}
VEXA_RECORD(FetchPlansResponse, 4) {
  v("ok", r.ok), v("message", r.message), v("userid", r.userid), v("plans", r.plans);
}
VEXA_RECORD(DeployPreseed, 3) {
  v("email", r.email), v("accountPassword", r.account_password), v("serviceId", r.service_id),
      v("userid", r.userid), v("subUrl", r.sub_url), v("planName", r.plan_name),
      v("planCycle", r.plan_cycle), v("planNextDue", r.plan_next_due),
      v("planReset", r.plan_reset), v("planPort", r.plan_port),
      v("trafficTotal", r.traffic_total), v("trafficDownload", r.traffic_download),
      v("trafficUpload", r.traffic_upload);
}
VEXA_RECORD(DeployStep, 3) {
  v("name", r.name), v("ok", r.ok), v("message", r.message);
}
VEXA_RECORD(VerifyResponse, 5) {
  v("ok", r.ok), v("message", r.message), v("opkg_ok", r.opkg_ok),
      v("service_active", r.service_active), v("ctl_updated", r.ctl_updated);
}
VEXA_RECORD(DeployResponse, 11) {
  v("ok", r.ok), v("message", r.message), v("steps", r.steps), v("backup_path", r.backup_path),
      v("remote_ipk_path", r.remote_ipk_path), v("verify", r.verify),
      v("device_model", r.device_model), v("device_system", r.device_system),
      v("device_release_version", r.device_release_version), v("device_arch", r.device_arch),
      v("device_is_glinet", r.device_is_glinet);
}
VEXA_RECORD(FlashResponse, 6) {
  v("ok", r.ok), v("message", r.message), v("steps", r.steps),
      v("remote_image_path", r.remote_image_path), v("device_model", r.device_model),
      v("device_release_version", r.device_release_version);
}
VEXA_RECORD(PackLogsResponse, 3) {
  v("ok", r.ok), v("message", r.message), v("encrypted_zip_path", r.encrypted_zip_path);
}
VEXA_RECORD(ManifestResponse, 3) {
  v("ok", r.ok), v("message", r.message), v("manifest_json", r.manifest_json);
}
VEXA_RECORD(BackupEtcResponse, 3) {
  v("ok", r.ok), v("message", r.message), v("backup_path", r.backup_path);
}
VEXA_RECORD(QuickstartConfig, 6) {
  v("host", r.host), v("ssh_password", r.ssh_password), v("vexa_email", r.vexa_email),
      v("vexa_password", r.vexa_password), v("plan_id", r.plan_id), v("auto_start", r.auto_start);
}
#undef VEXA_RECORD

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- writing ----

void write_value(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void write_value(std::string& out, double value) { out += json_float_text(value); }
void write_value(std::string& out, const std::string& value) {
  // Texts from the router are decoded with replacement characters already; the
  // replace handler keeps writing infallible should a stray byte slip through.
  out += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}
void write_value(std::string& out, const QuickstartPlanId& id) {
  std::visit([&](const auto& v) { write_value(out, v); }, id);
}
template <class T>
void write_value(std::string& out, const T& record);
template <class T>
void write_value(std::string& out, const std::optional<T>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out += "null";
  }
}
template <class T>
void write_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_value(out, list[i]);
  }
  out += ']';
}
template <class T>
void write_value(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  auto member = [&](const char* key, const auto& value) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    write_value(out, value);
  };
  Record<T>::fields(record, member);
  out += '}';
}

template <class T>
std::string write_record(const T& record) {
  std::string out;
  write_value(out, record);
  return out;
}

// ---- redacting ----

// The text of member `key` (empty for an element of an array) as a reply of
// `texts` leaves the program.
std::string cleared(std::string_view key, std::string_view value, const Redaction& redaction,
                    ReplyTexts texts) {
  switch (texts) {
    case ReplyTexts::account:
      return redaction.without_held_back(value);
    case ReplyTexts::device:
      if (is_detection_word(key, value)) return std::string(value);
      break;
    case ReplyTexts::router:
      break;
  }
  return redaction.apply(value);
}

struct Clearing {
  const Redaction& redaction;
  ReplyTexts texts;
};

void redact_value(std::string_view, bool&, const Clearing&) {}
void redact_value(std::string_view, std::uint64_t&, const Clearing&) {}
void redact_value(std::string_view key, std::string& value, const Clearing& by) {
  value = cleared(key, value, by.redaction, by.texts);
}
template <class T>
void redact_value(std::string_view key, T& record, const Clearing& by);
template <class T>
void redact_value(std::string_view key, std::optional<T>& value, const Clearing& by) {
  if (value) redact_value(key, *value, by);
}
template <class T>
void redact_value(std::string_view, std::vector<T>& list, const Clearing& by) {
  for (T& item : list) redact_value("", item, by);
}
template <class T>
void redact_value(std::string_view, T& record, const Clearing& by) {
  Record<T>::fields(record, [&](const char* key, auto& value) { redact_value(key, value, by); });
}

template <class T>
T redacted_record(T record, const Redaction& redaction, ReplyTexts texts = ReplyTexts::router) {
  redact_value("", record, Clearing{redaction, texts});
  return record;
}

// ---- reading ----

Result<void> read_value(const json& in, bool& out) {
  if (!in.is_boolean()) return fail(invalid_type_text(in, "a boolean"));
  out = in.get<bool>();
  return {};
}
Result<void> read_value(const json& in, std::string& out) {
  if (!in.is_string()) return fail(invalid_type_text(in, "a string"));
  out = in.get<std::string>();
  return {};
}
Result<void> read_value(const json& in, std::uint64_t& out) {
  if (!in.is_number_integer()) return fail(invalid_type_text(in, "u64"));
  if (!in.is_number_unsigned() && in.get<std::int64_t>() < 0)
    return fail(invalid_value_text(in, "u64"));
  out = in.get<std::uint64_t>();
  return {};
}
Result<void> read_value(const json& in, double& out) {
  if (!in.is_number()) return fail(invalid_type_text(in, "f64"));
  out = in.get<double>();
  return {};
}
template <class T>
Result<void> read_value(const json& in, std::optional<T>& out) {
  if (in.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_value(in, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
Result<void> read_object(const json& in, T& record) {
  std::vector<std::string> seen;
  for (auto it = in.begin(); it != in.end(); ++it) {  // ascending byte order of keys
    Result<void> status;
    auto member = [&](const char* key, auto& field) {
      if (status && it.key() == key) {
        status = read_value(it.value(), field);
        seen.push_back(key);
      }
    };
    Record<T>::fields(record, member);
    if (!status) return status;
  }
  Result<void> status;
  auto required = [&](const char* key, auto& field) {
    if (is_optional<std::remove_reference_t<decltype(field)>>::value || !status) return;
    if (std::find(seen.begin(), seen.end(), key) == seen.end())
      status = fail(missing_field_text(key));
  };
  Record<T>::fields(record, required);
  return status;
}

template <class T>
Result<void> read_array(const json& in, T& record) {
  std::size_t index = 0;
  Result<void> status;
  auto element = [&](const char*, auto& field) {
    if (!status) return;
    if (index < in.size()) {
      status = read_value(in[index], field);
    } else if (index < Record<T>::array_min) {
      std::size_t count = 0;
      Record<T>::fields(record, [&](const char*, auto&) { ++count; });
      status = fail(invalid_length_text(
          in.size(), std::string(Record<T>::expected) + " with " + std::to_string(count) +
                         " elements"));
    }
    ++index;
  };
  Record<T>::fields(record, element);
  if (!status) return status;
  if (in.size() > index) return fail(invalid_length_text(in.size(), "fewer elements in array"));
  return {};
}

template <class T>
Result<std::optional<T>> read_optional_record(const json* in) {
  if (in == nullptr || in->is_null()) return std::optional<T>{};
  T record{};
  Result<void> status;
  if (in->is_object()) {
    status = read_object(*in, record);
  } else if (in->is_array()) {
    status = read_array(*in, record);
  } else {
    status = fail(invalid_type_text(*in, Record<T>::expected));
  }
  if (!status) return fail(status.error());
  return std::optional<T>(std::move(record));
}

}  // namespace

std::string to_json_text(const StepResult& r) { return write_record(r); }
std::string to_json_text(const DetectGatewayResponse& r) { return write_record(r); }
std::string to_json_text(const DetectDeviceResponse& r) { return write_record(r); }
std::string to_json_text(const ExistingLoginResponse& r) { return write_record(r); }
std::string to_json_text(const FetchPlansResponse& r) { return write_record(r); }
std::string to_json_text(const PlanSummary& r) { return write_record(r); }
std::string to_json_text(const DeployPreseed& r) { return write_record(r); }
std::string to_json_text(const DeployResponse& r) { return write_record(r); }
std::string to_json_text(const DeployStep& r) { return write_record(r); }
std::string to_json_text(const VerifyResponse& r) { return write_record(r); }
std::string to_json_text(const FlashResponse& r) { return write_record(r); }
std::string to_json_text(const PackLogsResponse& r) { return write_record(r); }
std::string to_json_text(const ManifestResponse& r) { return write_record(r); }
std::string to_json_text(const BackupEtcResponse& r) { return write_record(r); }
std::string to_json_text(const QuickstartConfig& r) { return write_record(r); }
std::string to_json_text(const std::optional<QuickstartConfig>& r) {
  return r ? write_record(*r) : "null";
}
std::string to_json_text(std::string_view text) { return write_record(std::string(text)); }

StepResult redacted(StepResult r, const Redaction& by) { return redacted_record(std::move(r), by); }
DetectGatewayResponse redacted(DetectGatewayResponse r, const Redaction& by) {
  return redacted_record(std::move(r), by);
}
DetectDeviceResponse redacted(DetectDeviceResponse r, const Redaction& by) {
  return redacted_record(std::move(r), by, ReplyTexts::device);
}
ExistingLoginResponse redacted(ExistingLoginResponse r, const Redaction& by) {
  return redacted_record(std::move(r), by);
}
FetchPlansResponse redacted(FetchPlansResponse r, const Redaction& by) {
  return redacted_record(std::move(r), by, ReplyTexts::account);
}
VerifyResponse redacted(VerifyResponse r, const Redaction& by) { return redacted_record(std::move(r), by); }
BackupEtcResponse redacted(BackupEtcResponse r, const Redaction& by) {
  return redacted_record(std::move(r), by);
}
DeployResponse redacted(DeployResponse r, const Redaction& by) { return redacted_record(std::move(r), by); }

std::string redacted_json_text(std::string_view text, const Redaction& redaction, ReplyTexts texts) {
  std::string out;
  out.reserve(text.size());
  std::string key;  // of the member whose value comes next; empty in an array
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '"') {
      if (text[at] == ',' || text[at] == '[') key.clear();
      out += text[at++];
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end + 1, text.size());
    const std::string_view token = text.substr(at, end - at);
    const std::size_t next = text.find_first_not_of(" \t\r\n", end);
    const json value = json::parse(token, nullptr, false);
    if (next != std::string_view::npos && text[next] == ':') {
      out += token;
      key = value.is_string() ? value.get<std::string>() : std::string();
    } else if (!value.is_string()) {
      out += token;
    } else {
      out += json(cleared(key, value.get<std::string>(), redaction, texts))
                 .dump(-1, ' ', false, json::error_handler_t::replace);
    }
    at = end;
  }
  return out;
}

Result<std::optional<DetectDeviceResponse>> read_device_info(const json* value) {
  return read_optional_record<DetectDeviceResponse>(value);
}
Result<std::optional<DeployPreseed>> read_preseed(const json* value) {
  return read_optional_record<DeployPreseed>(value);
}

template <class T>
Result<T> read_plain(const json& value) {
  T out{};
  if (auto read = read_value(value, out); !read) return fail(read.error());
  return out;
}
Result<std::string> read_text_value(const json& value) { return read_plain<std::string>(value); }
Result<std::uint64_t> read_unsigned_value(const json& value) { return read_plain<std::uint64_t>(value); }

}  // namespace vexa::desktop::app
