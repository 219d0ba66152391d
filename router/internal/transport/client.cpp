#include "router/internal/transport/client.h"

#include <cerrno>

#include "router/internal/config/account_service.h"
#include "router/internal/transport/tls_dial.h"
#include "router/internal/transport/url.h"

namespace vexa::router::transport {

namespace {

PinsetSnapshot BuiltinPinset() {
  PinsetSnapshot pins;
  pins.version = config::kBuiltinPinsetVersion;
  pins.source = "builtin";
  pins.key = "builtin";
  for (const auto& p : config::BuiltinPinPolicies()) pins.policies.push_back({p.name, {p.domain}, {p.pin}});
  return pins;
}

// The profile's name as the server sees it: trimmed to HTTP/1.1.
std::string PresentedProfileName(ClientHelloProfile profile) {
  (void)ForceHTTP1Only(profile);
  return profile.name;
}

}  // namespace

ClientOptions ProductionClientOptions() {
  ClientOptions o;
  o.base_urls = config::AccountBaseURLs();
  o.builtin_pins = BuiltinPinset();
  o.pin_files = DefaultPinsetCandidates();
  o.http.proxy = ProxyConfig::FromEnvironment();
  return o;
}

TLSMetadataInfo ProductionTLSMetadata() {
  PolicySource pins(BuiltinPinset(), DefaultPinsetCandidates());
  auto meta = pins.Metadata();
  return {PresentedProfileName(Chrome120Profile()), meta.version, meta.source};
}

std::string MultiError::Error() const {
  if (attempts.empty()) return "request_failed";
  std::string out;
  for (const auto& a : attempts) {
    if (!out.empty()) out += " | ";
    out += a.base.empty() ? a.err : a.base + ": " + a.err;
  }
  return out;
}

std::vector<std::string> MultiError::Unwrap() const {
  std::vector<std::string> out;
  for (const auto& a : attempts)
    if (!a.err.empty()) out.push_back(a.err);
  return out;
}

Client::Client(std::string user_agent, std::string subscription_agent, ClientOptions options)
    : user_agent_(std::move(user_agent)),
      subscription_agent_(std::move(subscription_agent)),
      hello_(Chrome120Profile()),
      policy_source_(std::move(options.builtin_pins), std::move(options.pin_files)),
      base_urls_(std::move(options.base_urls)),
      http_(std::move(options.http),
            MakeDialers(std::move(options.dial), TlsSettings{&hello_, &policy_source_, options.tls_log_path})) {
  pin_revision_ = policy_source_.Revision();
}

std::unique_ptr<Client> Client::New(std::string user_agent, std::string subscription_agent) {
  return std::make_unique<Client>(std::move(user_agent), std::move(subscription_agent),
                                  ProductionClientOptions());
}

TLSMetadataInfo Client::TLSMetadata() {
  auto meta = policy_source_.Metadata();
  return {PresentedProfileName(hello_), meta.version, meta.source};
}

void Client::RefreshTransportState() {
  std::string key = policy_source_.Revision();  // the source's own lock is released here
  std::lock_guard<std::mutex> lock(state_mu_);
  if (key == pin_revision_) return;
  http_.CloseIdleConnections();
  pin_revision_ = key;
}

Result<std::string> Client::DoRequest(const Context& ctx, const std::string& method, const std::string& path,
                                      const std::string& email, const std::string& token,
                                      const std::string& body,
                                      const std::function<Result<void>(const std::string&)>& decode) {
  RefreshTransportState();
  MultiError errors;
  int cause = 0;  // the errno behind the attempts (cancellation above all), for callers that test for it
  for (const auto& base : base_urls_) {
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    Request req;
    req.method = method;
    req.url = root + path;
    if (auto parsed = ParseUrl(req.url); !parsed) return parsed.err();
    req.body = body;
    req.max_body = kAccountReplyLimit;
    req.headers = {{"User-Agent", user_agent_}, {"Accept", "application/json"}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (!email.empty() || !token.empty()) req.basic_auth = BasicAuth{email, token};

    auto reply = http_.Do(ctx, req);
    std::string err;
    if (!reply) {
      err = reply.error();
      if (cause != ECANCELED && reply.err().sys_errno != 0) cause = reply.err().sys_errno;
    } else if (reply->status < 200 || reply->status > 299) {
      err = "http_status_" + std::to_string(reply->status);
    } else if (auto decoded = decode(reply->body); !decoded) {
      err = decoded.error();
    } else {
      return base;
    }
    errors.attempts.push_back(BaseError{base, err});
  }
  return Fail(errors.Error(), cause);
}

Result<AccountReply<SessionResponse>> Client::Login(const Context& ctx, const std::string& email,
                                                    const std::string& token) {
  AccountReply<SessionResponse> out;
  auto base = DoJSON(ctx, "POST", "/sessions", email, token, "", &out.record);
  if (!base) return base.err();
  out.base = base.value();
  return out;
}

Result<AccountReply<AllInOneResponse>> Client::Services(const Context& ctx, const std::string& userid,
                                                        const std::string& email, const std::string& token) {
  AccountReply<AllInOneResponse> out;
  auto base = DoJSON(ctx, "GET", "/all-in-one/" + EscapePathSegment(userid), email, token, "", &out.record);
  if (!base) return base.err();
  out.base = base.value();
  return out;
}

Result<AccountReply<SubscriptionResponse>> Client::Subscription(const Context& ctx, const std::string& plan_id,
                                                                const std::string& email,
                                                                const std::string& token) {
  AccountReply<SubscriptionResponse> out;
  auto base = DoJSON(ctx, "GET", "/subscription/" + EscapePathSegment(plan_id) + "/" + subscription_agent_,
                     email, token, "", &out.record);
  if (!base) return base.err();
  out.base = base.value();
  return out;
}

}  // namespace vexa::router::transport
