// A small blocking HTTP/1.1 server for the fake kernel: one connection at a
// time, one request per connection, closed after the reply.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace vexa::lab {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;  // JSON; empty for 204
};

class HttpServer {
 public:
  // Listens on "host:port" (port 0 picks one); throws std::runtime_error.
  explicit HttpServer(const std::string& address);
  ~HttpServer();
  int port() const { return port_; }
  // Serves until the process ends.
  [[noreturn]] void Serve(const std::function<HttpReply(const HttpRequest&)>& handler);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vexa::lab
