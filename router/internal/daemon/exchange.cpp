#include "router/internal/daemon/exchange.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "router/internal/daemon/request_url.h"
#include "router/internal/platform/asio.h"
#include "router/internal/platform/http_read.h"
#include "router/internal/platform/text.h"

namespace vexa::router::daemon {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// As much header (request line to the blank line that ends it) as a client
// may send before it gets 431. The HTTP library's own limit lets a few dozen
// bytes more through: the count of what it took is the bound.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

using Parser = http::request_parser<http::string_body>;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

bool EqualsNoCase(std::string_view a, std::string_view b) { return platform::EqualFoldAscii(a, b); }

// The clean form with the query as sent (escaped where a header needs it),
// or 414 when that is longer than a reply header may be.
Response Redirect(const RequestURL& url, const std::string& clean) {
  std::string location = EscapePath(clean);
  if (!url.raw_query.empty()) location += "?" + platform::PercentEncodeInvisible(url.raw_query);
  if (location.size() > kMaxLocation) return Server::PlainText(414, "URI Too Long");
  return Response{301, {{"Location", location}}, ""};
}

}  // namespace

struct Exchange::State {
  explicit State(Server& s) : server(s) {
    parser.header_limit(kMaxHeaderBytes);
    // The body is judged by its announced length before any byte of it is
    // read (StartBody). Not boost::none: this Beast compares a length against
    // an empty limit as larger and fails every request with a Content-Length.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
  }

  // Hands the parser what it can take of `in`; the error of the last put.
  beast::error_code Feed() {
    beast::error_code ec;
    while (!in.empty()) {
      std::size_t used = 0;
      try {
        used = parser.put(boost::asio::buffer(in), ec);
      } catch (const std::length_error&) {
        // A header field longer than the parser can store (64 KiB), within
        // the header limit.
        return http::error::header_limit;
      }
      in.erase(0, used);
      if (phase == kHeader) header_bytes += used;
      if (ec || used == 0 || (phase == kHeader && parser.is_header_done()) || parser.is_done()) break;
    }
    // A header of a megabyte leaves its buffer behind: let it go.
    if (in.empty() && in.capacity() > kReadChunk) std::string().swap(in);
    return ec;
  }

  Next ReplyWith(const Response& r) {
    reply = SerializeResponse(r, head);
    return Next::kReply;
  }

  Next Header() {
    const auto& msg = parser.get();
    req.method = std::string(View(msg.method_string()));
    head = req.method == "HEAD";
    auto url = ParseRequestTarget(View(msg.target()));
    if (!url) return ReplyWith(Server::PlainText(400, "Bad Request"));
    std::string clean = CleanURLPath(url->path);
    if (clean != url->path) return ReplyWith(Redirect(*url, clean));
    req.path = std::move(clean);
    req.raw_query = std::move(url->raw_query);
    if (auto source = msg.find("X-VEXA-Source"); source != msg.end()) req.source = std::string(View(source->value()));

    route = &server.Match(req.path);
    if (auto refused = server.AllowMethods(*route, req)) return ReplyWith(*refused);
    if (!route->reads_body || req.method == "GET") return Whole();
    if (parser.is_done()) return BodyRead();
    if (platform::AnnouncedLengthError(parser, kMaxRequestBody)) return Whole();
    if (msg.version() >= 11) {
      if (auto expect = msg.find(http::field::expect);
          expect != msg.end() && EqualsNoCase(View(expect->value()), "100-continue"))
        interim = "HTTP/1.1 100 Continue\r\n\r\n";
    }
    parser.body_limit(kMaxRequestBody);
    parser.eager(true);
    phase = kBody;
    return Body();
  }

  Next Body() {
    auto ec = Feed();
    if (parser.is_done()) return BodyRead();
    if (ec && ec != http::error::need_more) return Whole();  // over the limit, bad chunking
    return Next::kRead;
  }

  Next BodyRead() {
    req.body = std::move(parser.get().body());
    return Whole();
  }

  // The request is whole (its body read or given up): the two routes that
  // touch nothing of the service are answered at once.
  Next Whole() {
    phase = kDone;
    std::string().swap(in);
    if (!route->quick) return Next::kRun;
    return ReplyWith((server.*route->handle)(req, platform::Context::Background()));
  }

  Next Receive(std::string_view bytes);

  Server& server;
  Parser parser;
  std::string in;                // bytes the parser has not taken yet
  std::size_t header_bytes = 0;  // of the header, taken by the parser
  enum { kHeader, kBody, kDone } phase = kHeader;
  bool head = false;
  Request req;
  const Route* route = nullptr;
  std::string interim;
  std::string reply;
};

Exchange::Exchange(Server& server) : s_(std::make_unique<State>(server)) {}
Exchange::~Exchange() = default;

Exchange::Next Exchange::Received(std::string_view bytes) {
  try {
    return s_->Receive(bytes);
  } catch (const std::exception&) {
    // Out of memory, or a limit of the HTTP library: this request ends here.
    return Next::kClose;
  }
}

Exchange::Next Exchange::State::Receive(std::string_view bytes) {
  State& s = *this;
  if (s.phase == State::kDone) return Next::kRead;
  if (bytes.empty()) {
    // Silence or a peer gone before its request was whole: nobody waits for
    // a reply. A body cut short counts as unread; the request still runs.
    return s.phase == State::kHeader ? Next::kClose : s.Whole();
  }
  s.in.append(bytes);
  if (s.phase == State::kBody) return s.Body();
  auto ec = s.Feed();
  // What the parser has not taken yet still belongs to the header.
  const bool too_large = ec == http::error::header_limit || s.header_bytes > kMaxHeaderBytes ||
                         (!s.parser.is_header_done() && s.header_bytes + s.in.size() > kMaxHeaderBytes);
  if (too_large) return s.ReplyWith(Server::PlainText(431, "Request Header Fields Too Large"));
  if (!ec && s.parser.is_header_done()) return s.Header();
  if (ec && ec != http::error::need_more) return s.ReplyWith(Server::PlainText(400, "Bad Request"));
  return Next::kRead;
}

bool Exchange::InBody() const { return s_->phase == State::kBody; }

std::size_t Exchange::Held() const {
  const State& s = *s_;
  std::size_t held = s.in.capacity() + s.reply.capacity() + s.interim.capacity();
  if (s.phase == State::kHeader) return held;
  // The fields as the parser keeps them, and the path and query as copied.
  held += 2 * s.header_bytes;
  if (s.phase == State::kBody) return held + s.parser.get().body().capacity();
  return held + (s.req.body ? s.req.body->capacity() : 0);
}

std::string Exchange::TakeInterim() { return std::exchange(s_->interim, std::string()); }

std::string& Exchange::Reply() { return s_->reply; }

bool Exchange::Audited() const { return s_->route && s_->route->audited; }

void Exchange::Run(const platform::Context& ctx) {
  State& s = *s_;
  try {
    if (s.route->audited) s.server.AppendAudit(s.req);
    s.reply = SerializeResponse((s.server.*s.route->handle)(s.req, ctx), s.head);
  } catch (const std::exception&) {
    s.reply = SerializeResponse(Server::PlainText(500, "internal_error"), s.head);
  }
}

std::string SerializeResponse(const Response& reply, bool head_only) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.content_length(reply.body.size());
  res.set(http::field::connection, "close");
  http::response_serializer<http::string_body> sr{res};
  sr.split(true);
  std::string out;
  beast::error_code ec;
  auto take = [&](beast::error_code&, const auto& buffers) {
    for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
    sr.consume(beast::buffer_bytes(buffers));
  };
  while (!ec && !sr.is_header_done()) sr.next(ec, take);
  if (!head_only) out += reply.body;
  return out;
}

void ServeExchange(Server& server, Stream& stream) {
  const auto& options = server.options();
  Exchange exchange(server);
  const auto header_deadline = Clock::now() + options.header_limit;
  char buf[kReadChunk];
  Exchange::Next next = Exchange::Next::kRead;
  while (next == Exchange::Next::kRead) {
    const bool body = exchange.InBody();
    const auto deadline = body ? Clock::now() + options.idle_limit : header_deadline;
    auto n = stream.Read(buf, sizeof buf, deadline);
    if (!n && (!body || Clock::now() >= deadline)) return;  // silent, or a stalled body
    next = exchange.Received(n ? std::string_view(buf, *n) : std::string_view());
    if (auto interim = exchange.TakeInterim(); !interim.empty()) stream.Write(interim);
  }
  if (next == Exchange::Next::kClose) return;
  if (next == Exchange::Next::kRun) {
    const bool audited = exchange.Audited();
    exchange.Run(audited ? stream.BeginRequest() : platform::Context::Background());
    if (audited) stream.EndRequest();
  }
  stream.Write(exchange.Reply());
}

namespace {

class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  std::optional<std::size_t> Read(char* buf, std::size_t n, TimePoint) override {
    n = std::min(n, in_.size());
    std::memcpy(buf, in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  void Write(std::string_view bytes) override { out_ += bytes; }
  platform::Context BeginRequest() override { return source_.context(); }
  std::string& out() { return out_; }

 private:
  std::string_view in_;
  std::string out_;
  platform::CancelSource source_;
};

}  // namespace

std::string ServeBytes(Server& server, std::string_view request) {
  MemoryStream stream(request);
  ServeExchange(server, stream);
  return std::move(stream.out());
}

}  // namespace vexa::router::daemon
