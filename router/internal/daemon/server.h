// Server: the local API's routes. Each request is handed to one method of the
// shared service's API (service/api.h); the server adds only method checks, request
// decoding, the audit line and the JSON reply. Reading requests off a
// connection and writing replies back is exchange.h's part, the connections
// and the threads that run the operations connections.h's.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/event_log.h"
#include "router/internal/service/api.h"

namespace vexa::router::daemon {

struct ServerOptions {
  std::string audit_path = platform::kAuditLogPath;
  platform::Clock* clock = &platform::SystemClock();
  // A request's header must arrive within this time of the connection's start.
  std::chrono::milliseconds header_limit{10000};
  // Longest silence of the peer while its body is read.
  std::chrono::milliseconds idle_limit{10000};
};

// Larger request bodies are not read: they count as an empty request.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

// One request as the routes see it.
struct Request {
  std::string method;  // as sent: methods are compared case-sensitively
  std::string path;    // decoded and clean
  std::string raw_query;
  std::string source;               // the X-VEXA-Source header as sent
  std::optional<std::string> body;  // none when unread, unreadable or over the limit
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

class Server;

// One row of the route table.
struct Route {
  std::string_view path;
  std::vector<std::string_view> methods;  // in Allow order; empty: any method
  bool audited;                           // writes the audit line and runs under the request's context
  bool reads_body;                        // the body is read for every allowed method but GET
  Response (Server::*handle)(const Request&, const platform::Context&);
  // Touches nothing of the service and never waits: answered where the
  // request was read, without a thread of the operations.
  bool quick = false;
};

class Server {
 public:
  explicit Server(service::API& api, ServerOptions options = {});

  const ServerOptions& options() const { return options_; }

  // The route of a clean path: the exact match, or the endpoint list.
  const Route& Match(std::string_view path) const;
  // A 405 reply when `method` is not one of the route's, with Allow.
  std::optional<Response> AllowMethods(const Route& route, const Request& req) const;
  // Appends the audit line; the caller hands the request's own context on.
  void AppendAudit(const Request& req) const;

  // "root" for "/", otherwise the path without its outer slashes and with "/" as "_".
  static std::string RouteOperation(std::string_view path);
  // The X-VEXA-Source header trimmed, or "daemon" when missing or blank.
  static std::string RequestSource(std::string_view header);

  // The reply of an encoded record: 200 with the JSON bytes, or 500 when the
  // record could not be encoded.
  static Response JSON(const platform::Result<std::string>& encoded);
  // A plain-text reply; the text gets a final newline.
  static Response PlainText(int status, std::string_view text);

 private:
  friend struct RouteTable;
  Response HandleRoot(const Request&, const platform::Context&);
  Response HandleConfig(const Request&, const platform::Context&);
  Response HandleDev(const Request&, const platform::Context&);
  Response HandleLogin(const Request&, const platform::Context&);
  Response HandleServices(const Request&, const platform::Context&);
  Response HandlePlan(const Request&, const platform::Context&);
  Response HandleLogout(const Request&, const platform::Context&);
  Response HandleStatus(const Request&, const platform::Context&);
  Response HandleProxies(const Request&, const platform::Context&);
  Response HandleRestore(const Request&, const platform::Context&);
  Response HandleSettings(const Request&, const platform::Context&);
  Response HandleDiag(const Request&, const platform::Context&);
  Response HandleDiagDownload(const Request&, const platform::Context&);
  // Every lifecycle action: the row of kLifecycleActions whose path the request's is.
  Response HandleLifecycle(const Request&, const platform::Context&);
  Response HandleHealthz(const Request&, const platform::Context&);

  service::API& api_;
  ServerOptions options_;
};

}  // namespace vexa::router::daemon
