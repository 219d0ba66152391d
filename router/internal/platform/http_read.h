// Reading one HTTP message with a cap on its body, for every Beast reader of
// the router program (the outbound client, the daemon's client and server).
//
// Beast 1.74 checks an announced Content-Length against the parser's body
// limit only while it finishes the header, and when body bytes came in the
// same read as the header it carries on past that error: the string body then
// reserves the announced length (a peer's "Content-Length: 1000000000000"
// ends the process with std::bad_alloc) and a body of any size is read. So the
// header is read alone, the announced length is checked here, and only then
// is the body read.
#pragma once

#include <cstdint>
#include <utility>

#include "router/internal/platform/asio.h"

namespace vexa::router::platform {

// body_limit when a parser whose header is read announces a longer body.
template <bool is_request, class Body, class Allocator>
boost::beast::error_code AnnouncedLengthError(
    const boost::beast::http::parser<is_request, Body, Allocator>& parser, std::uint64_t limit) {
  auto length = parser.content_length();
  if (length && *length > limit) return boost::beast::http::error::body_limit;
  return {};
}

// A whole message into `parser`, its body at most `limit` bytes however it is
// framed (length, chunks or the connection's end).
template <class SyncReadStream, class DynamicBuffer, bool is_request, class Body, class Allocator>
void ReadLimited(SyncReadStream& stream, DynamicBuffer& buffer,
                 boost::beast::http::parser<is_request, Body, Allocator>& parser, std::uint64_t limit,
                 boost::beast::error_code& ec) {
  parser.body_limit(limit);
  boost::beast::http::read_header(stream, buffer, parser, ec);
  if (ec) return;
  ec = AnnouncedLengthError(parser, limit);
  if (ec || parser.is_done()) return;
  boost::beast::http::read(stream, buffer, parser, ec);
}

// ReadLimited for an asynchronous stream; `handler(error_code, bytes)`.
// The stream, buffer and parser must outlive the operation.
template <class AsyncReadStream, class DynamicBuffer, bool is_request, class Body, class Allocator, class Handler>
void AsyncReadLimited(AsyncReadStream& stream, DynamicBuffer& buffer,
                      boost::beast::http::parser<is_request, Body, Allocator>& parser, std::uint64_t limit,
                      Handler&& handler) {
  parser.body_limit(limit);
  boost::beast::http::async_read_header(
      stream, buffer, parser,
      [&stream, &buffer, &parser, limit, handler = std::forward<Handler>(handler)](
          boost::beast::error_code ec, std::size_t header_bytes) mutable {
        if (!ec) ec = AnnouncedLengthError(parser, limit);
        if (ec || parser.is_done()) return handler(ec, header_bytes);
        boost::beast::http::async_read(
            stream, buffer, parser,
            [header_bytes, handler = std::move(handler)](boost::beast::error_code ec, std::size_t body_bytes) mutable {
              handler(ec, header_bytes + body_bytes);
            });
      });
}

}  // namespace vexa::router::platform
