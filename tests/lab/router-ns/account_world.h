// The account service and a subscription host as vexa-core meets them inside
// a router namespace: the program's compiled-in host names resolve through
// the namespace's /etc/hosts to loopback addresses where the fake account
// service (tests/lab/fake_account_service.py, the same one the desktop tests
// use) listens on port 443 with a certificate of a throw-away test CA, which
// SSL_CERT_FILE makes trusted for this process and the programs it starts.
//
//   account service   the four base hosts of the build   127.0.0.11-14:443
//   kSubHost          https and plain http               127.0.0.20:443, :80
//   kOtherHost        https, another host (redirects),   127.0.0.21:443
//                     and the live report's public probes
//
// Every listener answers the scripted "content" paths; the account bases
// answer the account API too. Only usable inside a RouterNsTest.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::lab {

inline constexpr const char* kSubHost = "sub.vexa.test";
inline constexpr const char* kOtherHost = "other.vexa.test";

// An account of the fake: user@example.com, token "pa:ss w\u00f6rd", user id
// 42, and plan 9 whose figures exercise the value texts (port 8443, a total of
// two million, a download of 1234.5, no upload).
nlohmann::json RouterTestAccount();

class AccountWorld {
 public:
  // `content`: the scenario's scripted paths ({"/sub/a": [{"status": 404}, ...]}).
  explicit AccountWorld(nlohmann::json content = nlohmann::json::object(),
                        nlohmann::json accounts = nlohmann::json::array({RouterTestAccount()}));
  ~AccountWorld();
  AccountWorld(const AccountWorld&) = delete;
  AccountWorld& operator=(const AccountWorld&) = delete;

  // Every request the fake received, in order: {"base", "method", "path", "tls", "headers"}.
  std::vector<nlohmann::json> requests() const;
  // The requests for `path`, with their Authorization header ("" when none sent).
  std::vector<std::string> authorizations(const std::string& path) const;
  // A file for a content reply's "file": the body is read at each call, so a
  // test may change it between calls.
  std::string writeContentFile(const std::string& name, const std::string& text) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace vexa::lab
