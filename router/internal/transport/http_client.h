// HttpClient: the router program's outbound HTTP/1.1 client. One time limit
// covers a whole request (connection, redirects, reply); idle connections are
// pooled; proxies come from the environment (CONNECT for https).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/transport/conn.h"
#include "router/internal/transport/conn_pool.h"
#include "router/internal/transport/proxy.h"
#include "router/internal/transport/url.h"

namespace vexa::router::transport {

// Reply bodies are read whole, up to a limit: a subscription profile of
// several MB fits the default; account-service replies use a smaller one.
inline constexpr size_t kDefaultMaxBody = 32u << 20;
inline constexpr size_t kMaxHeaderBytes = 64u << 10;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Sent only over https and only to the host of the original URL: never in
  // the clear, never to a host a redirect points at.
  std::optional<BasicAuth> basic_auth;
  size_t max_body = kDefaultMaxBody;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the URL that answered, after redirects

  std::string header(std::string_view name) const;  // first value, any letter case
};

// A reply's body as it comes, for a reader that keeps only part of it: Read
// fills `buf` with up to `n` more bytes, 0 at the body's end. The body's cap
// (Request::max_body) holds whatever the framing: past it Read fails.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a reply's body from `source`, given the reply's status.
using BodyReader = std::function<void(int status, BodySource& source)>;

struct HttpSettings {
  std::chrono::milliseconds timeout{15000};
  int max_redirects = 10;
  ConnPool::Limits pool;
  ProxyConfig proxy;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct Dialers {
  std::function<Result<UniqueFd>(const Budget&, std::string_view address)> tcp;
  // TLS over a connected socket to `host` (direct, or inside a proxy tunnel).
  std::function<Result<std::unique_ptr<Conn>>(const Budget&, UniqueFd tcp, const std::string& host)> tls;
};

class HttpClient {
 public:
  HttpClient(HttpSettings settings, Dialers dialers);

  Result<Response> Do(const Context& ctx, const Request& request);
  // Do, with the final reply's body handed to `read` as it comes instead of
  // kept in the Response. A failure to read it (past the cap included) is
  // Do's error, as when the body is kept; what `read` makes of the bytes it
  // got is its own to report. A body it leaves unread ends the connection.
  Result<Response> Do(const Context& ctx, const Request& request, const BodyReader& read);

  // Closes every idle pooled connection; connections in use are left alone.
  void CloseIdleConnections();
  size_t IdleConnections();

 private:
  struct Exchange;
  Result<Response> RoundTrip(const Budget& budget, const Url& url, const Request& request, bool send_auth,
                             const BodyReader* read);
  Result<std::unique_ptr<Conn>> Connect(const Budget& budget, const Url& url,
                                        const std::optional<Url>& proxy);

  HttpSettings settings_;
  Dialers dialers_;
  ConnPool pool_;
};

}  // namespace vexa::router::transport
