// Client: the router program's one outbound HTTP client. It talks to the
// account service over its four base URLs, tried in order, and its http()
// carries every other outbound request of the service.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/internal/transport/account_records.h"
#include "router/internal/transport/dial.h"
#include "router/internal/transport/hello_profile.h"
#include "router/internal/transport/http_client.h"
#include "router/internal/transport/pins.h"
#include "router/internal/transport/tls_dial.h"

namespace vexa::router::transport {

// Account-service replies are small JSON envelopes.
inline constexpr size_t kAccountReplyLimit = 4u << 20;

// What New fixes for production; tests point it at the test world.
struct ClientOptions {
  std::vector<std::string> base_urls;
  PinsetSnapshot builtin_pins;
  std::vector<PinsetCandidate> pin_files;
  DialConfig dial;
  HttpSettings http;
  std::string tls_log_path = kTLSLogPath;
};

// The compiled-in base URLs and pins, the two pin files, the public fallback
// DNS servers and the proxy settings of the environment.
ClientOptions ProductionClientOptions();

struct BaseError {
  std::string base;
  std::string err;
};

struct MultiError {
  std::vector<BaseError> attempts;
  // "request_failed" with no attempts; else "<base>: <error>" per attempt, joined by " | ".
  std::string Error() const;
  std::vector<std::string> Unwrap() const;
};

template <class T>
struct AccountReply {
  T record;
  std::string base;  // the base URL that answered
};

struct TLSMetadataInfo {
  std::string profile;  // the name of the hello profile as presented ("chrome_120_h1")
  std::string version;
  std::string source;
};

// What a fresh production client reports, without building one (no dialers,
// no proxy settings, nothing of TLS): the hello profile as presented and the
// pin policy set in force, its files read anew.
TLSMetadataInfo ProductionTLSMetadata();

class Client {
 public:
  Client(std::string user_agent, std::string subscription_agent, ClientOptions options);
  static std::unique_ptr<Client> New(std::string user_agent, std::string subscription_agent);

  TLSMetadataInfo TLSMetadata();

  Result<AccountReply<SessionResponse>> Login(const Context& ctx, const std::string& email,
                                              const std::string& token);
  Result<AccountReply<AllInOneResponse>> Services(const Context& ctx, const std::string& userid,
                                                  const std::string& email, const std::string& token);
  Result<AccountReply<SubscriptionResponse>> Subscription(const Context& ctx, const std::string& plan_id,
                                                          const std::string& email, const std::string& token);

  // The shared request loop: every base in order until one answers 2xx with
  // a body that decodes. Returns the base URL that answered.
  template <class Record>
  Result<std::string> DoJSON(const Context& ctx, const std::string& method, const std::string& path,
                             const std::string& email, const std::string& token, const std::string& body,
                             Record* reply);

  // Closes idle connections when the pin policy set changed since they were made.
  void RefreshTransportState();

  // The User-Agent of every request, the service's own downloads' included.
  const std::string& user_agent() const { return user_agent_; }
  // Carries every other outbound request of the service, with the hello
  // profile and pins of this client.
  HttpClient& http() { return http_; }

 private:
  Result<std::string> DoRequest(const Context& ctx, const std::string& method, const std::string& path,
                                const std::string& email, const std::string& token, const std::string& body,
                                const std::function<Result<void>(const std::string&)>& decode);

  const std::string user_agent_;
  const std::string subscription_agent_;
  const ClientHelloProfile hello_;
  PolicySource policy_source_;
  const std::vector<std::string> base_urls_;
  HttpClient http_;  // after the profile and pins it dials with
  std::mutex state_mu_;
  std::string pin_revision_;
};

template <class Record>
Result<std::string> Client::DoJSON(const Context& ctx, const std::string& method, const std::string& path,
                                   const std::string& email, const std::string& token,
                                   const std::string& body, Record* reply) {
  // Each attempt decodes into a fresh record: a reply that failed half-way
  // must not leave members behind in the record of the base that answers.
  return DoRequest(ctx, method, path, email, token, body, [reply](const std::string& text) -> Result<void> {
    Record fresh;
    auto decoded = DecodeReply(text, &fresh);
    if (decoded) *reply = std::move(fresh);
    return decoded;
  });
}

}  // namespace vexa::router::transport
