#include "src/account/account_api.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/desktop/fake_account.h"

namespace vexa::desktop {
namespace {

using nlohmann::json;
using test::FakeAccountService;

const char* kEmail = "user@example.com";
const char* kPassword = "pa:ss w\u00f6rd";

json route(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

// Replies of the sessions request and the error text (or user id) each gives.
struct SessionsCase {
  const char* name;
  json reply;
  const char* expected;  // "=42": success with that user id
};

TEST(AccountApi, SessionsEnvelopeJudgement) {
  std::vector<SessionsCase> cases = {
      {"rejected", route(401, R"({"status":false,"message":"Invalid credentials"})"), "Invalid credentials"},
      {"empty_message", route(200, R"({"status":false,"message":""})"), ""},
      {"no_message", route(200, R"({"status":false,"data":{"userid":1}})"), "api_error"},
      {"null_data", route(200, R"({"status":true,"data":null})"), "api_missing_userid"},
      {"no_data", route(200, R"({"status":true,"message":"x"})"), "api_missing_userid"},
      {"extra_keys", route(200, R"({"status":true,"data":{"userid":42,"role":[1,{"a":null}]},"trace":{"id":1}})"), "=42"},
      {"status_500_html", route(500, "<html><body>Internal Server Error</body></html>"),
       "http_parse_failed: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {"userid_text", route(200, R"({"status":true,"data":{"userid":"42"}})"),
       "http_parse_failed: invalid type: string \"42\", expected u64 at line 1 column 36"},
      {"userid_negative", route(200, R"({"status":true,"data":{"userid":-1}})"),
       "http_parse_failed: invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {"userid_fraction", route(200, R"({"status":true,"data":{"userid":4.0}})"),
       "http_parse_failed: invalid type: floating point `4.0`, expected u64 at line 1 column 35"},
      {"no_status", route(200, R"({"data":{"userid":1}})"),
       "http_parse_failed: missing field `status` at line 1 column 21"},
      {"status_twice", route(200, R"({"status":true,"status":true,"data":{"userid":1}})"),
       "http_parse_failed: duplicate field `status` at line 1 column 23"},
      {"status_null", route(200, R"({"status":null})"),
       "http_parse_failed: invalid type: null, expected a boolean at line 1 column 14"},
      {"data_not_object", route(200, R"({"status":true,"data":[42]})"),
       "http_parse_failed: invalid type: sequence, expected struct ApiUserId at line 1 column 23"},
      {"trailing", route(200, R"({"status":true,"data":{"userid":1}} x)"),
       "http_parse_failed: parse error at line 1, column 37: syntax error while parsing value - invalid literal; last read: '1}} x'; expected end of input"},
      {"message_bad_utf8", {{"status", 200}, {"raw", true}, {"body", "{\"status\":false,\"message\":\"bad \xC3\xBF\"}"}},
       "bad \xEF\xBF\xBD"},
  };
  json routes = json::object();
  for (const auto& c : cases) routes[std::string("POST /") + c.name + "/api/v1/sessions"] = c.reply;
  FakeAccountService fake(json::array({{{"routes", routes}}, {}, {}, {}}));
  auto client = api_client(fake.service());
  ASSERT_TRUE(client.ok()) << client.error();
  for (const auto& c : cases) {
    auto userid = api_post_sessions(*client, fake.base(0, std::string("/") + c.name), kEmail, kPassword);
    std::string got = userid.ok() ? "=" + std::to_string(*userid) : userid.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(AccountApi, SendsBasicAuthAndNoHeadersOfItsOwn) {
  FakeAccountService fake(json::array({{}, {}, {}, {}}));
  auto client = api_client(fake.service());
  ASSERT_TRUE(client.ok());
  auto userid = api_post_sessions(*client, fake.base(0), kEmail, kPassword);
  ASSERT_TRUE(userid.ok()) << userid.error();
  EXPECT_EQ(*userid, 42u);
  auto url = api_get_subscription_url(*client, fake.base(1), kEmail, kPassword, 9);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "https://sub.example/api/v1/client/subscribe/Vexawindows/t0k");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/v1/sessions");
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["path"], "/api/v1/subscription/9/Vexawindows");
  for (const auto& r : requests) {
    // base64("user@example.com:pa:ss wörd")
    EXPECT_EQ(r["headers"]["authorization"], "Basic dXNlckBleGFtcGxlLmNvbTpwYTpzcyB3w7ZyZA==");
    EXPECT_FALSE(r["headers"].contains("user-agent"));
    EXPECT_FALSE(r["headers"].contains("content-type"));
    EXPECT_EQ(r["headers"]["accept"], "*/*");
  }
}

TEST(AccountApi, AllInOneRecords) {
  const std::string profile = R"("profile":{"userid":7,"email":"a@b"})";
  const std::string service = R"({"serviceid":1,"name":"n","billingcycle":"c","nextduedate":"d","trafficresetdate":"r")";
  json routes = {
      {"GET /full/api/v1/all-in-one/42", route(200, R"({"status":true,"data":{"profile":{"userid":7,"email":"a@b","firstname":"A","lastname":null},"services":[)" +
                                                       service + R"(,"details":{"port":8443,"bandwidth":{"total":100,"download":2.5}}},)" + service + R"(,"details":{}}]}})")},
      {"GET /empty/api/v1/all-in-one/42", route(200, R"({"status":true,"data":{)" + profile + R"(,"services":[]}})")},
      {"GET /no_services/api/v1/all-in-one/42", route(200, R"({"status":true,"data":{)" + profile + R"(}})")},
      {"GET /null_services/api/v1/all-in-one/42", route(200, R"({"status":true,"data":{)" + profile + R"(,"services":null}})")},
      {"GET /no_email/api/v1/all-in-one/42", route(200, R"({"status":true,"data":{"profile":{"userid":7},"services":[]}})")},
      {"GET /bad_service/api/v1/all-in-one/42", route(200, R"({"status":true,"data":{)" + profile + R"(,"services":[)" + service + R"(},{"serviceid":2}]}})")},
      {"GET /no_data/api/v1/all-in-one/42", route(200, R"({"status":true})")},
      {"GET /sub_no_data/api/v1/subscription/9/Vexawindows", route(200, R"({"status":true})")},
  };
  FakeAccountService fake(json::array({{{"routes", routes}}, {}, {}, {}}));
  auto client = api_client(fake.service());
  ASSERT_TRUE(client.ok());
  auto at = [&](const char* prefix) {
    return api_get_all_in_one(*client, fake.base(0, prefix), kEmail, kPassword, 42);
  };

  auto full = at("/full");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->profile.userid, 7u);
  EXPECT_EQ(full->profile.firstname, "A");
  EXPECT_FALSE(full->profile.lastname.has_value());
  ASSERT_EQ(full->services.size(), 2u);
  const auto& details = full->services[0].details;
  ASSERT_TRUE(details && details->bandwidth);
  EXPECT_EQ(details->port, 8443u);
  EXPECT_EQ(details->bandwidth->total, 100.0);
  EXPECT_EQ(details->bandwidth->download, 2.5);
  EXPECT_FALSE(details->bandwidth->upload.has_value());
  ASSERT_TRUE(full->services[1].details.has_value());
  EXPECT_FALSE(full->services[1].details->port.has_value());
  EXPECT_FALSE(full->services[1].details->bandwidth.has_value());

  auto empty = at("/empty");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->services.empty());
  EXPECT_FALSE(empty->profile.firstname.has_value());

  EXPECT_EQ(at("/no_services").error(), "http_parse_failed: missing field `services` at line 1 column 60");
  EXPECT_EQ(at("/null_services").error(),
            "http_parse_failed: invalid type: null, expected a sequence at line 1 column 75");
  EXPECT_EQ(at("/no_email").error(), "http_parse_failed: missing field `email` at line 1 column 45");
  EXPECT_EQ(at("/bad_service").error().rfind("http_parse_failed: missing field `name`", 0), 0u)
      << at("/bad_service").error();
  EXPECT_EQ(at("/no_data").error(), "api_missing_profile");
  EXPECT_EQ(api_get_subscription_url(*client, fake.base(0, "/sub_no_data"), kEmail, kPassword, 9).error(),
            "api_missing_url");
}

TEST(AccountApi, TransportFailuresNameTheRequestKind) {
  json truncated = {{"status", 200}, {"body", R"({"status":true)"}, {"truncate", true}};
  FakeAccountService fake(json::array({
      {{"routes", {{"POST /cut/api/v1/sessions", truncated}}}},
      {{"cert", (test::binary_dir() / "test-pki/untrusted.pem").string()},
       {"key", (test::binary_dir() / "test-pki/untrusted.key").string()}},
      {{"mode", "refuse"}},
      {{"mode", "stall"}},
  }));
  auto client = api_client(fake.service());
  ASSERT_TRUE(client.ok());
  auto starts_with = [](const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
  };

  std::string cut = api_post_sessions(*client, fake.base(0, "/cut"), kEmail, kPassword).error();
  EXPECT_TRUE(starts_with(cut, "http_read_failed: ")) << cut;

  // A chain that does not lead to the compiled-in roots, even when the
  // computer's own trust settings would accept it.
  setenv("SSL_CERT_FILE", (test::binary_dir() / "test-pki/untrusted-ca.pem").c_str(), 1);
  std::string untrusted = api_post_sessions(*client, fake.base(1), kEmail, kPassword).error();
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(starts_with(untrusted, "http_post_failed: ")) << untrusted;
  std::string untrusted_get = api_get_all_in_one(*client, fake.base(1), kEmail, kPassword, 42).error();
  EXPECT_TRUE(starts_with(untrusted_get, "http_get_failed: ")) << untrusted_get;

  std::string wrong_host = api_post_sessions(
      *client, "https://" + std::string(test::kWrongHost) + ":" + std::to_string(fake.port(0)) + "/api/v1",
      kEmail, kPassword).error();
  EXPECT_TRUE(starts_with(wrong_host, "http_post_failed: ")) << wrong_host;

  std::string refused = api_post_sessions(*client, fake.base(2), kEmail, kPassword).error();
  EXPECT_TRUE(starts_with(refused, "http_post_failed: ")) << refused;

  // A server that never answers: the request gives up at the client's limit.
  AccountService impatient = fake.service();
  impatient.timeout = std::chrono::milliseconds(2000);
  auto impatient_client = api_client(impatient);
  ASSERT_TRUE(impatient_client.ok());
  std::string stalled =
      api_get_all_in_one(*impatient_client, fake.base(3), kEmail, kPassword, 42).error();
  EXPECT_TRUE(starts_with(stalled, "http_get_failed: ")) << stalled;
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;

  EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;
  EXPECT_NE(wrong_host.find("wrong.vexa.test"), std::string::npos) << wrong_host;
  for (const std::string& text : {cut, untrusted, wrong_host, refused, stalled})
    EXPECT_EQ(text.find("ss w"), std::string::npos) << "password leaked: " << text;
}

// A redirect is part of making the request: one that cannot be followed (to
// plain http) fails as the request's own kind; only a failure inside the body of
// the reply that answers is a read failure.
TEST(AccountApi, RedirectsThatCannotBeFollowedFailTheRequest) {
  auto redirect = [](const std::string& location) {
    return json{{"status", 307}, {"body", ""}, {"headers", {{"Location", location}}}};  // keeps the method
  };
  json cut = {{"status", 200}, {"body", R"({"status":true)"}, {"truncate", true}};
  json good = route(200, R"({"status":true,"data":{"userid":42}})");
  const std::string plain = "http://127.0.0.1:1/api/v1/sessions";  // refused for its scheme, never dialled
  FakeAccountService routed(json::array({{{"routes",
                                           {{"POST /plain/api/v1/sessions", redirect(plain)},
                                            {"GET /plain/api/v1/all-in-one/42", redirect(plain)},
                                            {"POST /loop/api/v1/sessions", redirect("/loop/api/v1/sessions")},
                                            {"POST /tocut/api/v1/sessions", redirect("/cut/api/v1/sessions")},
                                            {"POST /cut/api/v1/sessions", cut},
                                            {"POST /togood/api/v1/sessions", redirect("/good/api/v1/sessions")},
                                            {"POST /good/api/v1/sessions", good}}}},
                                         {}, {}, {}}));
  AccountService patient = routed.service();  // the clock must not decide any of these
  patient.timeout = std::chrono::minutes(5);
  auto client = api_client(patient);
  ASSERT_TRUE(client.ok());
  auto error_at = [&](const std::string& prefix) {
    auto id = api_post_sessions(*client, routed.base(0, prefix), kEmail, kPassword);
    return id.ok() ? "=" + std::to_string(*id) : id.error();
  };
  EXPECT_EQ(error_at("/plain").rfind("http_post_failed: ", 0), 0u) << error_at("/plain");
  EXPECT_EQ(error_at("/loop").rfind("http_post_failed: ", 0), 0u) << error_at("/loop");
  EXPECT_EQ(error_at("/tocut").rfind("http_read_failed: ", 0), 0u) << error_at("/tocut");
  EXPECT_EQ(error_at("/togood"), "=42");
  auto get = api_get_all_in_one(*client, routed.base(0, "/plain"), kEmail, kPassword, 42);
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().rfind("http_get_failed: ", 0), 0u) << get.error();
}

// Peak resident memory of this process so far, in KiB.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A service that sends 100 MB: the read stops at the limit, whether the length
// is declared or the body ends with the connection. Time and memory are printed.
TEST(AccountApi, HugeReplyStopsAtTheLimit) {
  constexpr long kHundredMb = 100L * 1000 * 1000;
  json flood = {{"flood", kHundredMb}};
  json declared = {{"flood", kHundredMb}, {"declare_length", true}};
  FakeAccountService fake(json::array({{{"routes",
                                         {{"POST /flood/api/v1/sessions", flood},
                                          {"POST /declared/api/v1/sessions", declared},
                                          {"GET /flood/api/v1/all-in-one/42", flood}}}},
                                       {}, {}, {}}));
  // The limit is what must end these requests, never the clock: on a loaded
  // machine the fake's handshake alone can take seconds.
  AccountService patient = fake.service();
  patient.timeout = std::chrono::minutes(5);
  auto client = api_client(patient);
  ASSERT_TRUE(client.ok());
  const std::string limit_error = "http_read_failed: the reply exceeds the limit of 4194304 bytes";
  for (const char* prefix : {"/flood", "/declared"}) {
    long rss_before = peak_rss_kib();
    auto started = std::chrono::steady_clock::now();
    auto id = api_post_sessions(*client, fake.base(0, prefix), kEmail, kPassword);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), limit_error);
    std::printf("100 MB reply (%s): failed after %lld ms, peak memory grew by %ld KiB\n", prefix + 1,
                static_cast<long long>(took.count()), peak_rss_kib() - rss_before);
  }
  EXPECT_EQ(api_get_all_in_one(*client, fake.base(0, "/flood"), kEmail, kPassword, 42).error(), limit_error);
}

TEST(AccountApi, BuiltInBasesAreHttpsUnderApiV1) {
  for (const auto& base : ACCOUNT_API_BASES) {
    EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
    EXPECT_EQ(base.substr(base.size() - 7), "/api/v1") << base;
  }
  EXPECT_EQ(AccountService::built_in().timeout, std::chrono::milliseconds(10000));
}

}  // namespace
}  // namespace vexa::desktop
