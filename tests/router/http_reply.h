// An HTTP reply's bytes split for checks: status, header block, body.
#pragma once

#include <string>

namespace vexa::router::testing {

struct HttpReply {
  int status = 0;  // 0 when the bytes hold no whole header
  std::string head, body;
  // The first header of that name, exactly as written; "<none>" when absent.
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

inline HttpReply ParseHttpReply(const std::string& raw) {
  HttpReply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  return r;
}

}  // namespace vexa::router::testing
