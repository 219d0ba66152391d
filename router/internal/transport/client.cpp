#include "router/internal/transport/client.h"

#include <cerrno>

#include "router/internal/config/account_service.h"
#include "router/internal/transport/tls_dial.h"
#include "router/internal/transport/url.h"

namespace vexa::router::transport {

namespace {

PinsetSnapshot builtinPinset() {
  PinsetSnapshot pins;
  pins.Version = config::kBuiltinPinsetVersion;
  pins.Source = "builtin";
  pins.Key = "builtin";
  for (const auto& p : config::BuiltinPinPolicies()) pins.Policies.push_back({p.name, {p.domain}, {p.pin}});
  return pins;
}

// The profile's name as the server sees it: trimmed to HTTP/1.1.
std::string presentedProfileName(ClientHelloProfile profile) {
  (void)forceHTTP1Only(profile);
  return profile.name;
}

}  // namespace

ClientOptions productionClientOptions() {
  ClientOptions o;
  o.base_urls = config::AccountBaseURLs();
  o.builtin_pins = builtinPinset();
  o.pin_files = defaultPinsetCandidates();
  o.http.proxy = ProxyConfig::fromEnvironment();
  return o;
}

TLSMetadataInfo productionTLSMetadata() {
  PolicySource pins(builtinPinset(), defaultPinsetCandidates());
  auto meta = pins.Metadata();
  return {presentedProfileName(chrome120Profile()), meta.version, meta.source};
}

std::string MultiError::Error() const {
  if (Attempts.empty()) return "request_failed";
  std::string out;
  for (const auto& a : Attempts) {
    if (!out.empty()) out += " | ";
    out += a.Base.empty() ? a.Err : a.Base + ": " + a.Err;
  }
  return out;
}

std::vector<std::string> MultiError::Unwrap() const {
  std::vector<std::string> out;
  for (const auto& a : Attempts)
    if (!a.Err.empty()) out.push_back(a.Err);
  return out;
}

Client::Client(std::string userAgent, std::string subscriptionAgent, ClientOptions options)
    : UserAgent(std::move(userAgent)),
      SubscriptionAgent(std::move(subscriptionAgent)),
      ClientHelloID(chrome120Profile()),
      policySource(std::move(options.builtin_pins), std::move(options.pin_files)),
      baseURLs_(std::move(options.base_urls)),
      HTTP(std::move(options.http),
           makeDialers(std::move(options.dial),
                       TlsSettings{&ClientHelloID, &policySource, options.tls_log_path})) {
  pinRevision_ = policySource.Revision();
}

std::unique_ptr<Client> Client::New(std::string userAgent, std::string subscriptionAgent) {
  return std::make_unique<Client>(std::move(userAgent), std::move(subscriptionAgent),
                                  productionClientOptions());
}

TLSMetadataInfo Client::TLSMetadata() {
  auto meta = policySource.Metadata();
  return {presentedProfileName(ClientHelloID), meta.version, meta.source};
}

void Client::refreshTransportState() {
  std::string key = policySource.Revision();  // the source's own lock is released here
  std::lock_guard<std::mutex> lock(stateMu_);
  if (key == pinRevision_) return;
  HTTP.CloseIdleConnections();
  pinRevision_ = key;
}

Result<std::string> Client::doRequest(const Context& ctx, const std::string& method, const std::string& path,
                                      const std::string& email, const std::string& token,
                                      const std::string& body,
                                      const std::function<Result<void>(const std::string&)>& decode) {
  refreshTransportState();
  MultiError errors;
  int cause = 0;  // the errno behind the attempts (cancellation above all), for callers that test for it
  for (const auto& base : baseURLs_) {
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    Request req;
    req.method = method;
    req.url = root + path;
    if (auto parsed = parseUrl(req.url); !parsed) return parsed.err();
    req.body = body;
    req.max_body = kAccountReplyLimit;
    req.headers = {{"User-Agent", UserAgent}, {"Accept", "application/json"}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (!email.empty() || !token.empty()) req.basic_auth = BasicAuth{email, token};

    auto reply = HTTP.Do(ctx, req);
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
    errors.Attempts.push_back(BaseError{base, err});
  }
  return Fail(errors.Error(), cause);
}

Result<AccountReply<SessionResponse>> Client::Login(const Context& ctx, const std::string& email,
                                                    const std::string& token) {
  AccountReply<SessionResponse> out;
  auto base = doJSON(ctx, "POST", "/sessions", email, token, "", &out.record);
  if (!base) return base.err();
  out.base = base.value();
  return out;
}

Result<AccountReply<AllInOneResponse>> Client::Services(const Context& ctx, const std::string& userid,
                                                        const std::string& email, const std::string& token) {
  AccountReply<AllInOneResponse> out;
  auto base = doJSON(ctx, "GET", "/all-in-one/" + escapePathSegment(userid), email, token, "", &out.record);
  if (!base) return base.err();
  out.base = base.value();
  return out;
}

Result<AccountReply<SubscriptionResponse>> Client::Subscription(const Context& ctx, const std::string& planId,
                                                                const std::string& email,
                                                                const std::string& token) {
  AccountReply<SubscriptionResponse> out;
  auto base = doJSON(ctx, "GET", "/subscription/" + escapePathSegment(planId) + "/" + SubscriptionAgent,
                     email, token, "", &out.record);
  if (!base) return base.err();
  out.base = base.value();
  return out;
}

}  // namespace vexa::router::transport
