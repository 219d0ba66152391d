// The only Beast translation unit of the test world.
#include "router/internal/platform/asio.h"
// (asio.h first: it must precede every other Boost header)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "tests/lab/net/http_peers.h"

namespace vexa::lab {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Blocking stream over a socket, with TLS when an SSL object is given.
class PeerStream {
 public:
  // Borrows both handles: whoever creates the stream closes the socket and frees the SSL object.
  PeerStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  template <class B>
  size_t read_some(const B& buffers, beast::error_code& ec) {
    ec = {};
    // Fills only the first non-empty buffer and returns what one read gave, which may be less than
    // asked; Beast calls again for more.
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      ssize_t n =
          ssl_ ? SSL_read(ssl_, b.data(), static_cast<int>(b.size())) : ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) {
        // An orderly close and a failed read both become eof, as the callers just stop in either
        // case.
        ec = boost::asio::error::eof;
        return 0;
      }
      return static_cast<size_t>(n);
    }
    return 0;
  }
  template <class B>
  size_t read_some(const B& b) {
    // Beast's synchronous streams need a throwing form beside the one with an error code.
    beast::error_code ec;
    auto n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class B>
  size_t write_some(const B& buffers, beast::error_code& ec) {
    ec = {};
    // Unlike its name, this sends the whole sequence before it returns, unless an error occurs.
    // serve() relies on that when it sends a raw reply with a single call.
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      const char* p = static_cast<const char*>(b.data());
      size_t left = b.size();
      while (left > 0) {
        ssize_t n = ssl_ ? SSL_write(ssl_, p, static_cast<int>(left)) : ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n <= 0) {
          ec = boost::asio::error::broken_pipe;
          return total;
        }
        p += n;
        left -= static_cast<size_t>(n);
        total += static_cast<size_t>(n);
      }
    }
    return total;
  }
  template <class B>
  size_t write_some(const B& b) {
    beast::error_code ec;
    auto n = write_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Copies everything into strings, because the parser's views end with the parser. Repeated header
// fields stay separate entries in the order received.
PeerRequest toPeerRequest(const http::request<http::string_body>& req, int connection) {
  PeerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = req.body();
  out.connection = connection;
  return out;
}

void writeReply(PeerStream& stream, const PeerReply& reply, bool keep_alive) {
  // 11 is Beast's notation for HTTP/1.1.
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  for (const auto& [k, v] : reply.headers) res.insert(k, v);
  res.body() = reply.body;
  res.keep_alive(keep_alive && !reply.close);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  res.prepare_payload();
  // A write error is dropped: the client has gone, and the connection ends at the next read or
  // right after the reply.
  beast::error_code ec;
  http::write(stream, res, ec);
}

// Whatever host the client names, the tunnel leads to that port on 127.0.0.1:
// the test world never leaves loopback.
int dialLoopback(const std::string& host_port) {
  // The last colon is taken, so "[::1]:443" gives 443 as well.
  auto colon = host_port.rfind(':');
  int port = std::atoi(host_port.c_str() + colon + 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes or fails, or until nothing arrives for 10
// seconds. The end of one direction ends both; the caller keeps ownership of the sockets.
void pipeBoth(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error also go on to recv(), which first hands over remaining data and then
      // reports the end.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

// Header names compare without regard to case, and the first match wins. The size check comes
// first because std::equal reads as many characters of `name` as the key has. A missing header and
// an empty one both give "".
std::string PeerRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char x, char y) {
          return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        }))
      return v;
  }
  return "";
}

// The base class is initialised before the members, so options.address is read before `options` is
// moved from. start() comes last because serve() depends on ctx_ to choose between TLS and plain
// HTTP.
HttpPeer::HttpPeer(Options options, std::function<PeerReply(const PeerRequest&)> handler)
    : Listener(options.address), options_(std::move(options)), handler_(std::move(handler)) {
  if (!options_.cert_file.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("http peer: bad certificate files");
  }
  start();
}

HttpPeer::~HttpPeer() {
  // Stops serving before the TLS context is freed, since serve() creates its SSL objects from it.
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

// Returns a copy made under the lock, so a test can go through it while serve() records further
// requests.
std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpPeer::serve(int fd, int connection) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate ends here, and no request is recorded for it.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  PeerStream stream(fd, ssl);
  // Lives outside the loop because one read may also bring in the start of the next request. The
  // parser handles a single message and is therefore made anew each time.
  beast::flat_buffer buffer;
  bool close_notify = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 64u << 20 is 67108864 bytes, or 64 MiB. A larger body makes the read fail, and the request
    // is not recorded.
    parser.body_limit(64u << 20);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    PeerRequest req = toPeerRequest(parser.get(), connection);
    {
      // Recorded before the handler runs, so a test that has its reply also finds the request in
      // requests(). The lock is released first, so the handler may take its time.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    PeerReply reply = handler_(req);
    // Raw bytes go out exactly as given, without Beast's framing, and the connection ends
    // afterwards.
    if (!reply.raw.empty()) {
      (void)stream.write_some(boost::asio::buffer(reply.raw), ec);
      char byte;
      // Holds the connection open by reading and discarding bytes until the client closes it.
      while (reply.hold && stream.read_some(boost::asio::buffer(&byte, 1), ec) == 1) {
      }
      close_notify = reply.close_notify;
      break;
    }
    writeReply(stream, reply, parser.get().keep_alive());
    if (reply.close || !parser.get().keep_alive()) break;
  }
  if (ssl) {
    // Skipped when the reply asks for it: the client then sees the connection end without the TLS
    // closing alert, as with a cut-off transfer.
    if (close_notify) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
}

ProxyPeer::ProxyPeer(std::string required_auth) : required_auth_(std::move(required_auth)) { start(); }

ProxyPeer::~ProxyPeer() { stop(); }

std::vector<PeerRequest> ProxyPeer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Answers one request per connection: either a fixed reply, or a tunnel that lasts until
// pipeBoth() returns.
void ProxyPeer::serve(int fd, int connection) {
  // The proxy itself speaks plain HTTP; TLS inside a tunnel passes through as opaque bytes.
  PeerStream stream(fd, nullptr);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) return;
  PeerRequest req = toPeerRequest(parser.get(), connection);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  // Compares the complete header value, scheme included. An empty required_auth_ turns the check
  // off. The request is already recorded, so a test can also see refused attempts.
  if (!required_auth_.empty() && req.header("Proxy-Authorization") != required_auth_) {
    writeReply(stream, PeerReply{407, {}, "", true}, false);
    return;
  }
  // Other methods are not forwarded. The fixed body lets a test see that its request reached the
  // proxy.
  if (req.method != "CONNECT") {
    writeReply(stream, PeerReply{200, {}, "via-proxy", true}, false);
    return;
  }
  // Connects before answering, so the client gets a 502 instead of a tunnel that leads nowhere.
  int upstream = dialLoopback(req.target);
  if (upstream < 0) {
    writeReply(stream, PeerReply{502, {}, "", true}, false);
    return;
  }
  // Written by hand because writeReply() would add a Content-Length, which does not belong in a
  // successful CONNECT reply. sizeof ok - 1 leaves out the terminating zero.
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  ::send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
  pipeBoth(fd, upstream);
  ::close(upstream);
}

}  // namespace vexa::lab
