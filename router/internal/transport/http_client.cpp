// The only translation unit of vexa-core's outbound side that compiles Beast.
#include "router/internal/platform/asio.h"
// (asio.h first: it must precede every other Boost header)
#include <openssl/evp.h>

#include <cctype>
#include <optional>

#include "router/internal/platform/http_read.h"
#include "router/internal/transport/http_client.h"

namespace vexa::router::transport {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Beast's synchronous stream over a Conn: every read and write is bounded by
// the request's budget; the transport's own error text is kept for the caller.
class BoundedStream {
 public:
  BoundedStream(Conn& conn, const Budget& budget) : conn_(conn), budget_(budget) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = conn_.ReadSome(b.data(), b.size(), budget_);
      if (!got) {
        error = got.error();
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
      if (*got == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      received += *got;
      return *got;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      auto put = conn_.WriteAll(b.data(), b.size(), budget_);
      if (!put) {
        error = put.error();
        ec = boost::asio::error::operation_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  std::string error;
  size_t received = 0;

 private:
  Conn& conn_;
  const Budget& budget_;
};

std::string ReadErrorText(const BoundedStream& s, const beast::error_code& ec, size_t max_body) {
  if (!s.error.empty()) return s.error;
  if (ec == http::error::body_limit) return "http_body_too_large: limit=" + std::to_string(max_body);
  if (ec == http::error::header_limit)
    return "http_header_too_large: limit=" + std::to_string(kMaxHeaderBytes);
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream)
    return "read_failed: connection closed before the reply";
  if (ec == http::error::partial_message) return "read_failed: connection closed inside the reply";
  return "http_parse_failed: " + ec.message();
}

std::string HostHeader(const Url& url) {
  bool default_port =
      (url.scheme == "https" && url.port == "443") || (url.scheme == "http" && url.port == "80");
  std::string h = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return default_port ? h : h + ":" + url.port;
}

std::string ProxyAuthorization(const Url& proxy) {
  if (proxy.userinfo.empty()) return "";
  return "Basic " + Base64(PercentDecode(proxy.userinfo));
}

// Idle connections are kept per target and per way there: a connection made
// through one proxy (or as one proxy user) never carries a request for another.
std::string PoolKey(const Url& url, const std::optional<Url>& proxy) {
  std::string key = url.scheme + "://" + url.HostPort();
  if (proxy) key += " via " + proxy->HostPort() + " " + proxy->userinfo;
  return key;
}

// The request as it goes out: in absolute form, with the proxy's credentials,
// to a proxy that forwards plain HTTP; in origin form to the server otherwise.
http::request<http::string_body> WireRequest(const Url& url, const Request& request,
                                             const std::optional<Url>& proxy, bool send_auth) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request.method);
  bool absolute_form = proxy && url.scheme == "http";
  req.target(absolute_form ? url.str() : url.target());
  req.set(http::field::host, HostHeader(url));
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  if (send_auth && request.basic_auth)
    req.set(http::field::authorization,
            "Basic " + Base64(request.basic_auth->user + ":" + request.basic_auth->password));
  if (absolute_form)
    if (auto auth = ProxyAuthorization(*proxy); !auth.empty())
      req.set(http::field::proxy_authorization, auth);
  req.body() = request.body;
  req.keep_alive(true);
  req.prepare_payload();
  return req;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

HttpClient::HttpClient(HttpSettings settings, Dialers dialers)
    : settings_(std::move(settings)), dialers_(std::move(dialers)), pool_(settings_.pool, settings_.now) {}

void HttpClient::CloseIdleConnections() { pool_.CloseIdle(); }

size_t HttpClient::IdleConnections() { return pool_.IdleCount(); }

Result<std::unique_ptr<Conn>> HttpClient::Connect(const Budget& budget, const Url& url,
                                                  const std::optional<Url>& proxy) {
  if (!proxy) {
    auto tcp = dialers_.tcp(budget, url.HostPort());
    if (!tcp) return tcp.err();
    if (url.scheme == "https") return dialers_.tls(budget, std::move(tcp.value()), url.host);
    return std::make_unique<Conn>(std::move(tcp.value()));
  }
  auto tcp = dialers_.tcp(budget, proxy->HostPort());
  if (!tcp) return tcp.err();
  auto conn = std::make_unique<Conn>(std::move(tcp.value()));
  if (url.scheme != "https") return conn;

  // A tunnel to the target through the proxy; TLS runs inside it end to end.
  http::request<http::empty_body> req{http::verb::connect, url.HostPort(), 11};
  req.set(http::field::host, url.HostPort());
  if (auto auth = ProxyAuthorization(*proxy); !auth.empty()) req.set(http::field::proxy_authorization, auth);
  BoundedStream stream(*conn, budget);
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return Fail("proxy_connect_failed: " + (stream.error.empty() ? ec.message() : stream.error));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body: the tunnel follows
  parser.header_limit(kMaxHeaderBytes);
  http::read(stream, buffer, parser, ec);
  if (ec) return Fail("proxy_connect_failed: " + ReadErrorText(stream, ec, 0));
  int status = static_cast<int>(parser.get().result_int());
  if (status / 100 != 2) return Fail("proxy_connect_failed: status=" + std::to_string(status));
  if (buffer.size() != 0) return Fail("proxy_connect_failed: data before the tunnel");
  return dialers_.tls(budget, conn->ReleaseFd(), url.host);
}

namespace {

// The body of a reply whose header `parser` has read, through `stream`: into
// the reader's buffer, or kept.
class ParserBody : public BodySource {
 public:
  ParserBody(BoundedStream& stream, beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser,
             size_t max_body)
      : stream_(stream), buffer_(buffer), parser_(parser), max_body_(max_body) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return *failed_;
    while (n > 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      beast::error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - body.size;
      if (ec) {
        failed_ = Fail(ReadErrorText(stream_, ec, max_body_));
        return *failed_;
      }
      if (got > 0) return got;
    }
    return size_t{0};
  }

  // The rest of the body, kept: what Do answers when no reader takes it.
  Result<std::string> Keep() {
    std::string kept;
    if (auto length = parser_.content_length()) kept.reserve(static_cast<size_t>(*length));
    char buf[16384];
    for (;;) {
      auto got = Read(buf, sizeof buf);
      if (!got) return got.err();
      if (*got == 0) return kept;
      kept.append(buf, *got);
    }
  }
  bool Failed() const { return failed_.has_value(); }

 private:
  BoundedStream& stream_;
  beast::flat_buffer& buffer_;
  http::response_parser<http::buffer_body>& parser_;
  size_t max_body_;
  std::optional<Error> failed_;
};

}  // namespace

Result<Response> HttpClient::RoundTrip(const Budget& budget, const Url& url, const Request& request,
                                       bool send_auth, const BodyReader* read) {
  auto proxy = settings_.proxy.ProxyFor(url);
  if (!proxy) return proxy.err();
  std::string key = PoolKey(url, proxy.value());
  http::request<http::string_body> req = WireRequest(url, request, proxy.value(), send_auth);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? pool_.Take(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto made = Connect(budget, url, proxy.value());
      if (!made) return made.err();
      conn = std::move(made.value());
    }
    BoundedStream stream(*conn, budget);
    beast::error_code ec;
    http::write(stream, req, ec);
    bool written = !ec;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(request.max_body);
    if (request.method == "HEAD") parser.skip(true);
    if (!ec) http::read_header(stream, buffer, parser, ec);
    if (!ec) ec = platform::AnnouncedLengthError(parser, request.max_body);
    if (ec) {
      // A pooled connection the server had already given up: try once more on
      // a new one when nothing came back and repeating the request is harmless.
      bool expired_idle = reused && stream.received == 0 && !budget.ctx->Done() &&
                          Clock::now() < budget.until && (!written || Idempotent(request.method));
      if (expired_idle) continue;
      return Fail(ReadErrorText(stream, ec, request.max_body));
    }
    Response out;
    out.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get())
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.url = url.str();
    ParserBody body(stream, buffer, parser, request.max_body);
    // A redirect's body is read past; only the final reply's goes to the reader.
    bool redirect = (out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 ||
                     out.status == 308) && !out.header("Location").empty();
    if (read && !redirect) {
      (*read)(out.status, body);
      if (body.Failed()) return body.Read(nullptr, 0).err();
    } else {
      auto kept = body.Keep();
      if (!kept) return kept.err();
      if (!read) out.body = std::move(*kept);
    }
    if (parser.is_done() && parser.get().keep_alive() && !parser.need_eof() && buffer.size() == 0)
      pool_.Put(key, std::move(conn));
    return out;
  }
}

Result<Response> HttpClient::Do(const Context& ctx, const Request& request) { return Do(ctx, request, nullptr); }

Result<Response> HttpClient::Do(const Context& ctx, const Request& request, const BodyReader& read) {
  if (auto err = ctx.Err()) return *err;
  Budget budget{&ctx, Clock::now() + settings_.timeout, "request_timeout"};
  auto first = ParseUrl(request.url);
  if (!first) return first.err();
  Url url = first.value();
  Request current = request;
  for (int redirects = 0;; ++redirects) {
    bool send_auth = url.scheme == "https" && url.host == first->host;
    auto reply = RoundTrip(budget, url, current, send_auth, read ? &read : nullptr);
    if (!reply) return reply;
    int s = reply->status;
    std::string location = reply->header("Location");
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || location.empty()) return reply;
    if (redirects >= settings_.max_redirects)
      return Fail("too_many_redirects: stopped after " + std::to_string(settings_.max_redirects));
    auto next = ResolveReference(url, location);
    if (!next) return Fail("redirect_failed: " + next.error());
    if (s == 301 || s == 302 || s == 303) {
      if (current.method != "GET" && current.method != "HEAD") current.method = "GET";
      current.body.clear();
      std::erase_if(current.headers, [](const auto& h) { return IEquals(h.first, "Content-Type"); });
    }
    if (next->host != url.host) {
      // Credentials of one host are not handed to another.
      std::erase_if(current.headers, [](const auto& h) {
        return IEquals(h.first, "Authorization") || IEquals(h.first, "Cookie") ||
               IEquals(h.first, "WWW-Authenticate") || IEquals(h.first, "Proxy-Authorization");
      });
    }
    url = next.value();
  }
}

}  // namespace vexa::router::transport
