/*
 * Runs one HTTP exchange as a chain of asynchronous steps on an event loop local to the call, so
 * the caller blocks until the loop is out of work. Connect, write and read each start the next,
 * while a timer and a cancellation hook can end the chain by closing the socket. The handlers
 * share `stop` and `failure`, which need no lock because they run on the calling thread. Once the
 * loop returns, these two and the parser decide the result.
 */
#include "router/internal/daemon/call.h"

#include <cctype>
#include <cerrno>

#include "router/internal/platform/asio.h"
#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/http_read.h"

namespace vexa::router::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using UnixStream = asio::local::stream_protocol;

namespace {

// "POST" -> "Post", as the error texts name the request.
std::string MethodWord(const std::string& method) {
  std::string w;
  // The casts matter: toupper and tolower are undefined for negative char values.
  for (size_t i = 0; i < method.size(); ++i)
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                  : std::tolower(static_cast<unsigned char>(method[i])));
  return w;
}

// Only the operating system's categories hold errno values. Beast and Asio
// number their own conditions from 1 too (Beast's partial_message is 2, the
// value of ENOENT), and such a value read as errno would make a reply cut off
// mid-body look like a missing daemon.
bool IsErrno(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
}

int ErrnoOf(const boost::system::error_code& ec) { return IsErrno(ec) ? ec.value() : 0; }

std::string ErrorCodeText(const boost::system::error_code& ec) {
  if (IsErrno(ec)) return platform::ErrnoText(ec.value());
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  // The limit is printed in bytes: 8u << 20 gives "limit=8388608".
  if (ec == http::error::body_limit) return "http_body_too_large: limit=" + std::to_string(kBodyLimit);
  return ec.message();
}

// How the exchange was ended from outside its own steps, if it was.
enum class Stop { kNone, kTimeout, kCancel };

// When the exchange is given up: after `limit`, or at the context's own
// deadline when that comes first (then it ends as a cancellation would).
struct CallDeadline {
  std::chrono::steady_clock::time_point at;
  bool ctx_first = false;
};

CallDeadline DeadlineOf(const platform::Context& ctx, std::chrono::milliseconds limit) {
  CallDeadline deadline{std::chrono::steady_clock::now() + limit};
  // With a limit of 15 s and a context deadline 4 s away, the timer is set to 4 s and its expiry
  // counts as a cancellation. A tie keeps the limit, and so a timeout.
  if (auto d = ctx.Deadline(); d && *d < deadline.at) {
    deadline.at = *d;
    deadline.ctx_first = true;
  }
  return deadline;
}

http::request<http::string_body> NewRequest(const std::string& method, const std::string& path,
                                            const std::optional<std::string>& json_body) {
  http::request<http::string_body> req{http::string_to_verb(method), path, 11};
  req.set(http::field::host, "unix");
  req.set(http::field::connection, "close");
  req.set("X-VEXA-Source", "binary-client");
  if (json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *json_body;
  }
  // Must follow the body assignment, since it derives Content-Length from the body.
  req.prepare_payload();
  return req;
}

// The reply, or why the exchange ended without one.
platform::Result<Reply> Outcome(const platform::Context& ctx, const std::string& prefix,
                                std::optional<platform::Error> failure, Stop stop,
                                http::response_parser<http::string_body>& parser) {
  // A recorded failure wins over a stop that arrives after it. An HTTP error status such as 404 is
  // no failure here: it comes back as a Reply.
  if (failure) return *failure;
  if (stop == Stop::kTimeout)
    return platform::Fail(prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting reply)", ETIMEDOUT);
  if (stop == Stop::kCancel) {
    auto err = ctx.Err();
    // The timer can fire for the context's deadline with no error yet set on the context, so a
    // text is supplied.
    if (!err) err = platform::Fail("context canceled", ECANCELED);
    return platform::Fail(prefix + err->text, err->sys_errno);
  }
  auto& res = parser.get();
  return Reply{static_cast<int>(res.result_int()), std::move(res.body())};
}

}  // namespace

platform::Result<Reply> Call(const platform::Context& ctx, const std::string& socket_path, const std::string& method,
                             const std::string& path, const std::optional<std::string>& json_body,
                             std::chrono::milliseconds limit) {
  const std::string prefix = MethodWord(method) + " \"http://unix" + path + "\": ";
  if (auto err = ctx.Err()) return platform::Fail(prefix + err->text, err->sys_errno);

  asio::io_context io;
  UnixStream::socket socket(io);
  asio::steady_timer timer(io);
  Stop stop = Stop::kNone;
  auto stop_with = [&](Stop why) {
    // The first reason stays. Closing the socket aborts the pending step, whose handler then sees
    // `stop` set and returns.
    if (stop != Stop::kNone) return;
    stop = why;
    boost::system::error_code ignored;
    socket.close(ignored);
    timer.cancel();
  };

  const CallDeadline deadline = DeadlineOf(ctx, limit);
  timer.expires_at(deadline.at);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) stop_with(deadline.ctx_first ? Stop::kCancel : Stop::kTimeout);
  });
  // Posting moves the work onto the loop's thread, whichever thread cancels, so `stop` and the
  // socket are touched by one thread.
  auto hook = ctx.OnCancel([&] { asio::post(io, [&] { stop_with(Stop::kCancel); }); });

  auto req = NewRequest(method, path, json_body);
  // The pending operations refer to the request, buffer and parser, so all three must live until
  // run() returns.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  std::optional<platform::Error> failure;
  auto fail_with = [&](const std::string& text, int err) {
    if (!failure) failure = platform::Fail(prefix + text, err);
    // Passing kNone closes the socket but leaves `stop` unset, so the result comes from `failure`.
    stop_with(Stop::kNone);
    timer.cancel();
  };

  socket.async_connect(UnixStream::endpoint(socket_path), [&](const boost::system::error_code& ec) {
    // Tested before `ec`: otherwise the abort caused by a stop would be recorded as a failure and
    // hide the timeout or cancellation.
    if (stop != Stop::kNone) return;
    if (ec) return fail_with("dial unix " + socket_path + ": connect: " + ErrorCodeText(ec), ErrnoOf(ec));
    http::async_write(socket, req, [&](const boost::system::error_code& ec, std::size_t) {
      if (stop != Stop::kNone) return;
      if (ec) return fail_with(ErrorCodeText(ec), ErrnoOf(ec));
      platform::AsyncReadLimited(socket, buffer, parser, kBodyLimit, [&](const boost::system::error_code& ec, std::size_t) {
        if (stop != Stop::kNone) return;
        if (ec) return fail_with(ErrorCodeText(ec), ErrnoOf(ec));
        // Without this, run() would keep waiting for the deadline after a complete reply.
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
      });
    });
  });
  io.run();
  // The callback refers to locals of this call, so the hook is dropped while they still exist.
  hook.reset();
  return Outcome(ctx, prefix, std::move(failure), stop, parser);
}

}  // namespace vexa::router::daemon
