// Client of the account service: the operator's HTTPS JSON API that checks the
// user's e-mail address and password, returns the account's profile and plans
// ("services") and hands out a plan's subscription URL. Every request carries
// HTTP Basic authentication; every reply is the envelope {status, message, data}
// read strictly. Callers walk ACCOUNT_API_BASES in order and move to the next
// base at the first failure of a request chain.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/result.h"

namespace vexa::desktop {

// The primary endpoint and three mirrors, each "https://<host>/api/v1" with the
// host names set at build time.
extern const std::array<std::string, 4> ACCOUNT_API_BASES;

// The client segment of the subscription path that names the desktop program.
inline constexpr std::string_view kSubscriptionClientSegment = "Vexawindows";

struct ApiBandwidth {
  std::optional<double> total;
  std::optional<double> download;
  std::optional<double> upload;
};

struct ApiServiceDetails {
  std::optional<ApiBandwidth> bandwidth;
  std::optional<std::uint64_t> port;
};

// One plan of the account; texts exactly as the service words them.
struct ApiService {
  std::uint64_t serviceid = 0;
  std::string name;
  std::string billingcycle;
  std::string nextduedate;
  std::string trafficresetdate;
  std::optional<ApiServiceDetails> details;
};

struct ApiProfile {
  std::uint64_t userid = 0;
  std::string email;
  std::optional<std::string> firstname;
  std::optional<std::string> lastname;
};

struct ApiAllInOne {
  ApiProfile profile;
  std::vector<ApiService> services;
};

// Where and how the client reaches the service. The programs' world holds built_in();
// tests point the bases at a fake service on loopback.
struct AccountService {
  std::vector<std::string> bases;
  // "host:port:address" entries that pin a host name to an address instead of
  // resolving it; empty in the programs.
  std::vector<std::string> resolve;
  std::chrono::milliseconds timeout{10000};  // per request, connect to last byte

  static AccountService built_in();
};

// One HTTP client, shared by all requests of one flow. Verifies the server's
// chain against the compiled-in roots only, sends no User-Agent.
class ApiClient {
 public:
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();

  const std::vector<std::string>& bases() const;

  enum class Method { post, get };
  // Sends one request without a body and returns the reply body as text (UTF-8,
  // invalid bytes replaced) whatever the HTTP status; or "http_post_failed: ..."
  // / "http_get_failed: ..." when no reply arrived, "http_read_failed: ..." when
  // the body could not be read.
  Result<std::string> fetch(Method method, const std::string& url, const std::string& email,
                            const std::string& password);

  struct Impl;
  explicit ApiClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// "http_client_failed: ..." when the client cannot be built.
Result<ApiClient> api_client(const AccountService& service);

// POST {base}/sessions: the account's user id.
Result<std::uint64_t> api_post_sessions(ApiClient& client, const std::string& base,
                                        const std::string& email, const std::string& password);

// GET {base}/all-in-one/{userid}: profile and services.
Result<ApiAllInOne> api_get_all_in_one(ApiClient& client, const std::string& base,
                                       const std::string& email, const std::string& password,
                                       std::uint64_t userid);

// GET {base}/subscription/{service id}/Vexawindows: the plan's subscription URL.
Result<std::string> api_get_subscription_url(ApiClient& client, const std::string& base,
                                             const std::string& email,
                                             const std::string& password,
                                             std::uint64_t service_id);

// The three replies' bodies as the requests above read them: the envelope
// {status, message, data} read strictly, then its status judged. Errors:
// "http_parse_failed: ...", the service's message (or "api_error" without
// one), and "api_missing_userid" / "api_missing_profile" / "api_missing_url"
// when a successful envelope carries no data.
Result<std::uint64_t> read_sessions_reply(std::string_view body);
Result<ApiAllInOne> read_all_in_one_reply(std::string_view body);
Result<std::string> read_subscription_reply(std::string_view body);

}  // namespace vexa::desktop
