#include "src/app/record_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/text/json_text.h"

namespace vexa::desktop::app {
namespace {

using nlohmann::json;

TEST(JsonFloatText, ShortestFormsAndNotationSwitch) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {100, "100.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
}

TEST(RecordJson, WritesEveryKeyInOrderWithNullForAbsent) {
  DetectGatewayResponse no_gateway{false, "gateway_not_found"};
  DeployResponse early;
  early.message = "package_prep_failed";
  early.steps = {{"device_info", true, "model=x"}, {"upload", false, "a\"b\n"}};
  DeployPreseed preseed{"a@b.c", "pw", 7};
  preseed.userid = 42;
  preseed.traffic_total = 100;
  preseed.traffic_download = 1e16;
  preseed.traffic_upload = std::nan("");
  QuickstartConfig quick;
  quick.plan_id = QuickstartPlanId{std::string("123")};
  quick.auto_start = true;
  FetchPlansResponse plans{true, "ok", 42, {{9, std::nullopt, "Basic", "Monthly", "2026-01-01", "1"}}};
  DeployResponse full = early;
  full.ok = true;
  full.verify = VerifyResponse{true, "ok", true, true, false};
  full.device_model = "GL.iNet GL-MT3000";
  full.device_is_glinet = true;

  struct Case {
    std::string written;
    const char* expected;
  } cases[] = {
      {to_json_text(StepResult{false, "preseed_uci not implemented"}),
       R"({"ok":false,"message":"preseed_uci not implemented"})"},
      {to_json_text(no_gateway),
       R"({"ok":false,"message":"gateway_not_found","host":null,"http_luci":false,"https_webui":false,"glinet_webui":false,"ssh_open":false})"},
      {to_json_text(DetectDeviceResponse{true, "ok", "R6S", std::nullopt, "23.05", "aarch64", 512}),
       R"({"ok":true,"message":"ok","model":"R6S","system":null,"release_version":"23.05","arch":"aarch64","free_mb":512,"checked_path":null,"device_mode":null,"flash_reason":null,"flash_tool_path":null})"},
      {to_json_text(ExistingLoginResponse{true, "existing_login_confirmed", true, true, "a@b", "42", "7", std::nullopt}),
       R"({"ok":true,"message":"existing_login_confirmed","installed":true,"loggedIn":true,"email":"a@b","userid":"42","planId":"7","planPort":null})"},
      {to_json_text(plans),
       R"({"ok":true,"message":"ok","userid":42,"plans":[{"service_id":9,"port":null,"name":"Basic","billing_cycle":"Monthly","next_due_date":"2026-01-01","traffic_reset_date":"1"}]})"},
      {to_json_text(FetchPlansResponse{false, "api_error"}),
       R"({"ok":false,"message":"api_error","userid":null,"plans":[]})"},
      {to_json_text(preseed),
       R"({"email":"a@b.c","accountPassword":"pw","serviceId":7,"userid":42,"subUrl":null,"planName":null,"planCycle":null,"planNextDue":null,"planReset":null,"planPort":null,"trafficTotal":100.0,"trafficDownload":1e+16,"trafficUpload":null})"},
      {to_json_text(early),
       R"({"ok":false,"message":"package_prep_failed","steps":[{"name":"device_info","ok":true,"message":"model=x"},{"name":"upload","ok":false,"message":"a\"b\n"}],"backup_path":null,"remote_ipk_path":null,"verify":null,"device_model":null,"device_system":null,"device_release_version":null,"device_arch":null,"device_is_glinet":null})"},
      {to_json_text(full),
       R"({"ok":true,"message":"package_prep_failed","steps":[{"name":"device_info","ok":true,"message":"model=x"},{"name":"upload","ok":false,"message":"a\"b\n"}],"backup_path":null,"remote_ipk_path":null,"verify":{"ok":true,"message":"ok","opkg_ok":true,"service_active":true,"ctl_updated":false},"device_model":"GL.iNet GL-MT3000","device_system":null,"device_release_version":null,"device_arch":null,"device_is_glinet":true})"},
      {to_json_text(FlashResponse{false, "flash_failed", {}, "/tmp/x.img.gz"}),
       R"({"ok":false,"message":"flash_failed","steps":[],"remote_image_path":"/tmp/x.img.gz","device_model":null,"device_release_version":null})"},
      {to_json_text(PackLogsResponse{true, "log_packed", "/d/deployer-1.logpack"}),
       R"({"ok":true,"message":"log_packed","encrypted_zip_path":"/d/deployer-1.logpack"})"},
      {to_json_text(ManifestResponse{false, "fetch_manifest not implemented"}),
       R"({"ok":false,"message":"fetch_manifest not implemented","manifest_json":null})"},
      {to_json_text(BackupEtcResponse{true, "backup_created", "/t/etc-backup-1.tar.gz"}),
       R"({"ok":true,"message":"backup_created","backup_path":"/t/etc-backup-1.tar.gz"})"},
      {to_json_text(quick),
       R"({"host":null,"ssh_password":null,"vexa_email":null,"vexa_password":null,"plan_id":"123","auto_start":true})"},
      {to_json_text(QuickstartConfig{.plan_id = QuickstartPlanId{std::uint64_t{123}}}),
       R"({"host":null,"ssh_password":null,"vexa_email":null,"vexa_password":null,"plan_id":123,"auto_start":null})"},
      {to_json_text(std::optional<QuickstartConfig>{}), "null"},
      {to_json_text(std::string_view("/b/luci-app-mihomo.ipk")), R"("/b/luci-app-mihomo.ipk")"},
      {to_json_text(StepResult{true, "ctl\x01\t\xe2\x9c\x93"}), "{\"ok\":true,\"message\":\"ctl\\u0001\\t\xe2\x9c\x93\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

Result<std::optional<DeployPreseed>> preseed_from(const char* text) {
  json value = json::parse(text);
  return read_preseed(&value);
}
Result<std::optional<DetectDeviceResponse>> device_from(const char* text) {
  json value = json::parse(text);
  return read_device_info(&value);
}

TEST(RecordJson, ReadsBackWhatItWrote) {
  DeployPreseed preseed{"a@b.c", "p\"w", 18446744073709551615ull, 42, "https://s/x", "Pro",
                        "Monthly", "2026-02-01", "15", 443, 100, 0.25, 1e-7};
  json written = json::parse(to_json_text(preseed));
  auto read = read_preseed(&written);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(**read, preseed);

  DetectDeviceResponse device{true, "ok", "NanoPi R6S", "ARMv8", "23.05.3", "aarch64", 900,
                              "/overlay", "flash", "friendlywrt:emmctools", "/usr/bin/emmctools-cli"};
  json written_device = json::parse(to_json_text(device));
  auto read_device = read_device_info(&written_device);
  ASSERT_TRUE(read_device.ok()) << read_device.error();
  EXPECT_EQ(**read_device, device);

  // The page may send a whole-number traffic figure as an integer.
  auto integer = preseed_from(R"({"email":"e","accountPassword":"p","serviceId":5,"trafficTotal":100})");
  ASSERT_TRUE(integer.ok());
  EXPECT_EQ((*integer)->traffic_total, 100.0);
}

TEST(RecordJson, AbsentOrNullArgumentIsNoRecord) {
  auto missing = read_device_info(nullptr);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  json null_value;
  auto null_preseed = read_preseed(&null_value);
  ASSERT_TRUE(null_preseed.ok());
  EXPECT_FALSE(null_preseed->has_value());
}

TEST(RecordJson, MinimalPreseedAndUnknownKeys) {
  auto minimal = preseed_from(R"({"serviceId":9,"email":"e","accountPassword":"p","Model":{"x":1},"extra":[1]})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(**minimal, (DeployPreseed{"e", "p", 9}));

  auto case_differs = device_from(R"({"ok":true,"message":"m","Model":"x"})");
  ASSERT_TRUE(case_differs.ok());
  EXPECT_FALSE((*case_differs)->model.has_value());

  auto arrays = preseed_from(R"(["e","p",3])");
  ASSERT_TRUE(arrays.ok()) << arrays.error();
  EXPECT_EQ(**arrays, (DeployPreseed{"e", "p", 3}));
  auto partial = preseed_from(R"(["e","p",3,42,"https://s"])");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ((*partial)->sub_url, "https://s");
  EXPECT_FALSE((*partial)->plan_name.has_value());
}

// At the command edge every text of a record is redacted, as a record and as
// its JSON text alike; keys, numbers, flags and the compact form stay.
TEST(RecordJson, RedactedRecordsKeepKeysNumbersAndForm) {
  const Redaction redaction({"hunter22", "message"});
  DeployResponse d;
  d.message = "verify_failed";
  d.steps = {{"install_ipk", false, "install_failed: stderr=login hunter22 refused\ntoken: t0k"}};
  d.device_model = "hunter22 box";
  d.device_is_glinet = false;
  const std::string expected =
      "{\"ok\":false,\"message\":\"verify_failed\",\"steps\":[{\"name\":\"install_ipk\",\"ok\":false,"
      "\"message\":"
      "\"install_failed: stderr=login <redacted_sensitive> "
      "refused\\n<redacted_sensitive>\"}],\"backup_path\":null,"
      "\"remote_ipk_path\":null,\"verify\":null,\"device_model\":\"<redacted_sensitive> "
      "box\",\"device_system\":null,"
      "\"device_release_version\":null,\"device_arch\":null,\"device_is_glinet\":false}";
  EXPECT_EQ(redacted_json_text(to_json_text(d), redaction), expected);
  EXPECT_EQ(to_json_text(redacted(d, redaction)), expected);

  // A held-back value that is also a key leaves the key; numbers stay as written.
  EXPECT_EQ(redacted_json_text(to_json_text(StepResult{true, "message"}), redaction),
            "{\"ok\":true,\"message\":\"<redacted_sensitive>\"}");
  FetchPlansResponse plans{true, "ok", 42, {PlanSummary{UINT64_MAX, 8388, "hunter22", "", "", ""}}};
  EXPECT_EQ(redacted_json_text(to_json_text(plans), redaction),
            "{\"ok\":true,\"message\":\"ok\",\"userid\":42,\"plans\":[{\"service_id\":18446744073709551615,"
            "\"port\":8388,\"name\":\"<redacted_sensitive>\",\"billing_cycle\":\"\",\"next_due_date\":\"\","
            "\"traffic_reset_date\":\"\"}]}");
}

// What is not a router's text is spared the line rule: the account service's
// plan names are cleared of held-back values only, and a device record keeps
// the words detection writes of its own, also when a password is one of them.
// Its router texts, and a word that is not quite detection's, are redacted as
// ever. The record and its JSON text agree.
TEST(RecordJson, AccountTextsAndDetectionWordsAtTheEdge) {
  const Redaction redaction({"flash", "whitelisted", "s3cretpw"});
  const FetchPlansResponse plans{
      true,
      "ok",
      42,
      {PlanSummary{9, std::nullopt, "Token Plan 100G", "Secret Plan", "Password Manager", "s3cretpw"}}};
  const std::string listed =
      "{\"ok\":true,\"message\":\"ok\",\"userid\":42,\"plans\":[{\"service_id\":9,\"port\":null,\"name\":"
      "\"Token Plan 100G\",\"billing_cycle\":\"Secret Plan\",\"next_due_date\":\"Password Manager\","
      "\"traffic_reset_date\":\"<redacted_sensitive>\"}]}";
  EXPECT_EQ(redacted_json_text(to_json_text(plans), redaction, ReplyTexts::account), listed);
  EXPECT_EQ(to_json_text(redacted(plans, redaction)), listed);
  // The same texts as a router's.
  EXPECT_EQ(redacted_json_text(to_json_text(plans), redaction).find("Token Plan"), std::string::npos);

  DetectDeviceResponse device{true,
                              "model_not_whitelisted",
                              "flash box",
                              "ARMv8",
                              "23.05",
                              "aarch64",
                              100,
                              "/overlay",
                              "flash",
                              "friendlywrt:emmctools",
                              "/usr/bin/emmctools-cli"};
  const std::string detected =
      "{\"ok\":true,\"message\":\"model_not_whitelisted\",\"model\":\"<redacted_sensitive> box\",\"system\":"
      "\"ARMv8\",\"release_version\":\"23.05\",\"arch\":\"aarch64\",\"free_mb\":100,\"checked_path\":"
      "\"/overlay\",\"device_mode\":\"flash\",\"flash_reason\":\"friendlywrt:emmctools\",\"flash_tool_path\":"
      "\"/usr/bin/emmctools-cli\"}";
  EXPECT_EQ(redacted_json_text(to_json_text(device), redaction, ReplyTexts::device), detected);
  EXPECT_EQ(to_json_text(redacted(device, redaction)), detected);

  device.message = "model_not_whitelisted,arch_parse_failed";
  device.device_mode = "flash ";
  device.flash_reason = "flash";
  const json odd = json::parse(redacted_json_text(to_json_text(device), redaction, ReplyTexts::device));
  EXPECT_EQ(odd["message"], "model_not_whitelisted,arch_parse_failed");
  EXPECT_EQ(odd["device_mode"], "<redacted_sensitive> ");
  EXPECT_EQ(odd["flash_reason"], "<redacted_sensitive>");
  device.message = "model_not_whitelisted,flash";
  EXPECT_EQ(redacted(device, redaction).message, "model_not_<redacted_sensitive>,<redacted_sensitive>");
}

TEST(RecordJson, ReaderErrors) {
  struct Case {
    bool device;  // else preseed
    const char* input;
    const char* error;
  } cases[] = {
      {false, "{}", "missing field `email`"},
      {false, R"({"email":"e","serviceId":1})", "missing field `accountPassword`"},
      {false, R"({"email":"e","accountPassword":"p"})", "missing field `serviceId`"},
      {true, R"({"message":"m"})", "missing field `ok`"},
      {true, R"({"ok":true})", "missing field `message`"},
      {true, R"({"ok":null,"message":"m"})", "invalid type: null, expected a boolean"},
      // The member whose key sorts first is reported, and before a missing key.
      {true, R"({"ok":1,"message":2})", "invalid type: integer `2`, expected a string"},
      {false, R"({"serviceId":"1"})", "invalid type: string \"1\", expected u64"},
      {false, R"({"email":"e","accountPassword":"p","serviceId":-1})", "invalid value: integer `-1`, expected u64"},
      {false, R"({"email":"e","accountPassword":"p","serviceId":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {false, R"({"email":"e","accountPassword":"p","serviceId":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {false, R"({"email":"e","accountPassword":"p","serviceId":null})", "invalid type: null, expected u64"},
      {false, R"({"email":"e","accountPassword":"p","serviceId":1,"planPort":-1})", "invalid value: integer `-1`, expected u64"},
      {false, R"({"email":"e","accountPassword":"p","serviceId":1,"trafficTotal":"5"})", "invalid type: string \"5\", expected f64"},
      {false, R"({"email":"e","accountPassword":"p","serviceId":1,"subUrl":5})", "invalid type: integer `5`, expected a string"},
      {true, R"({"ok":true,"message":"m","free_mb":true})", "invalid type: boolean `true`, expected u64"},
      {false, R"("preseed")", "invalid type: string \"preseed\", expected struct DeployPreseed"},
      {true, "true", "invalid type: boolean `true`, expected struct DetectDeviceResponse"},
      {true, "5", "invalid type: integer `5`, expected struct DetectDeviceResponse"},
      {false, R"(["e","p"])", "invalid length 2, expected struct DeployPreseed with 13 elements"},
      {false, R"(["e","p",1,null,null,null,null,null,null,null,null,null,null,null])", "invalid length 14, expected fewer elements in array"},
      {true, "[]", "invalid length 0, expected struct DetectDeviceResponse with 11 elements"},
      {true, R"([true,"m",null,null,null,null,null,null,null,null])", "invalid length 10, expected struct DetectDeviceResponse with 11 elements"},
      {true, R"([true,"m",null,null,null,null,null,null,null,null,null,null])", "invalid length 12, expected fewer elements in array"},
      {true, R"([true,5])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string error = c.device ? device_from(c.input).error() : preseed_from(c.input).error();
    EXPECT_EQ(error, c.error) << c.input;
  }
  auto free_null = device_from(R"({"ok":false,"message":"m","free_mb":null})");
  ASSERT_TRUE(free_null.ok());
  EXPECT_FALSE((*free_null)->free_mb.has_value());
}

}  // namespace
}  // namespace vexa::desktop::app
