#include "router/internal/daemon/exchange.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "router/internal/daemon/request_url.h"
#include "router/internal/platform/asio.h"
#include "router/internal/platform/http_read.h"

namespace vexa::router::daemon {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// As much header as a client may send before it gets 431.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kReadChunk = 16384;

using Parser = http::request_parser<http::string_body>;

enum class Fill { kData, kEnd, kFailed };

// More bytes from the stream into the buffer.
Fill ReadMore(Stream& stream, beast::flat_buffer& buffer, Stream::TimePoint deadline) {
  auto space = buffer.prepare(kReadChunk);
  auto n = stream.Read(static_cast<char*>(space.data()), space.size(), deadline);
  if (!n) return Fill::kFailed;
  if (*n == 0) return Fill::kEnd;
  buffer.commit(*n);
  return Fill::kData;
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

enum class Header { kWhole, kSilent, kBad, kTooLarge };

Header ReadHeader(Stream& stream, Parser& parser, beast::flat_buffer& buffer, Stream::TimePoint deadline) {
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (!ec && parser.is_header_done()) return Header::kWhole;
      if (ec == http::error::header_limit) return Header::kTooLarge;
      if (ec && ec != http::error::need_more) return Header::kBad;
      if (!ec) continue;
    }
    // Silence past the limit, a failed read or a peer gone before its request
    // was whole: nobody waits for a reply.
    if (ReadMore(stream, buffer, deadline) != Fill::kData) return Header::kSilent;
  }
}

enum class Body { kRead, kUnreadable, kStalled };

// The body of a request whose header is whole, within kMaxRequestBody.
Body ReadBody(Stream& stream, Parser& parser, beast::flat_buffer& buffer, std::chrono::milliseconds idle_limit) {
  if (parser.is_done()) return Body::kRead;
  if (platform::AnnouncedLengthError(parser, kMaxRequestBody)) return Body::kUnreadable;
  const auto& msg = parser.get();
  if (msg.version() >= 11) {
    if (auto expect = msg.find(http::field::expect);
        expect != msg.end() && EqualsNoCase(View(expect->value()), "100-continue"))
      stream.Write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  parser.body_limit(kMaxRequestBody);
  parser.eager(true);
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (parser.is_done()) return Body::kRead;
      if (ec && ec != http::error::need_more) return Body::kUnreadable;  // over the limit, bad chunking
      if (!ec) continue;
    }
    auto deadline = Clock::now() + idle_limit;
    switch (ReadMore(stream, buffer, deadline)) {
      case Fill::kData:
        break;
      case Fill::kEnd:
        return Body::kUnreadable;
      case Fill::kFailed:
        return Clock::now() >= deadline ? Body::kStalled : Body::kUnreadable;
    }
  }
}

Response Redirect(const RequestURL& url, const std::string& clean) {
  std::string location = EscapePath(clean);
  if (!url.raw_query.empty()) location += "?" + url.raw_query;
  return Response{301, {{"Location", location}}, ""};
}

}  // namespace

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
  Parser parser;
  parser.header_limit(kMaxHeaderBytes);
  // The body is judged by its announced length before any byte of it is read
  // (ReadBody). Not boost::none: this Beast compares a length against an
  // empty limit as larger and fails every request with a Content-Length.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  beast::flat_buffer buffer;

  switch (ReadHeader(stream, parser, buffer, Clock::now() + options.header_limit)) {
    case Header::kWhole:
      break;
    case Header::kSilent:
      return;
    case Header::kBad:
      stream.Write(SerializeResponse(Server::PlainText(400, "Bad Request"), false));
      return;
    case Header::kTooLarge:
      stream.Write(SerializeResponse(Server::PlainText(431, "Request Header Fields Too Large"), false));
      return;
  }
  stream.HeaderDone();

  const auto& msg = parser.get();
  Request req;
  req.method = std::string(View(msg.method_string()));
  const bool head = req.method == "HEAD";
  auto url = ParseRequestTarget(View(msg.target()));
  if (!url) {
    stream.Write(SerializeResponse(Server::PlainText(400, "Bad Request"), head));
    return;
  }
  std::string clean = CleanURLPath(url->path);
  if (clean != url->path) {
    stream.Write(SerializeResponse(Redirect(*url, clean), head));
    return;
  }
  req.path = std::move(clean);
  req.raw_query = std::move(url->raw_query);
  if (auto source = msg.find("X-VEXA-Source"); source != msg.end()) req.source = std::string(View(source->value()));

  const Route& route = server.Match(req.path);
  if (auto refused = server.AllowMethods(route, req)) {
    stream.Write(SerializeResponse(*refused, head));
    return;
  }
  if (route.reads_body && req.method != "GET") {
    switch (ReadBody(stream, parser, buffer, options.idle_limit)) {
      case Body::kRead:
        req.body = std::move(parser.get().body());
        break;
      case Body::kUnreadable:
        break;
      case Body::kStalled:
        return;
    }
  }

  Response reply;
  if (route.audited) {
    platform::Context ctx = stream.BeginRequest();
    server.AppendAudit(req);
    reply = (server.*route.handle)(req, ctx);
    stream.EndRequest();
  } else {
    reply = (server.*route.handle)(req, platform::Context::Background());
  }
  stream.Write(SerializeResponse(reply, head));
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
