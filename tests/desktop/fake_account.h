// The fake account service (tests/lab/fake_account_service.py) with four bases
// on loopback, and the AccountService that reaches it: test host names pinned to
// 127.0.0.1 and served with a certificate of the test CA, which the test build's
// compiled-in roots hold.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/account/account_api.h"
#include "tests/desktop/peer_process.h"

namespace vexa::test {

inline const char* kAccountHosts[4] = {"primary.account.vexa.test", "mirror1.account.vexa.test",
                                       "mirror2.account.vexa.test", "mirror3.account.vexa.test"};
// Pinned to the primary's port but absent from the server certificate.
inline const char* kWrongHost = "wrong.vexa.test";

inline nlohmann::json test_account() {
  return nlohmann::json::parse(R"({
    "email": "user@example.com", "password": "pa:ss w\u00f6rd", "userid": 42,
    "profile": {"userid": 4242, "email": "User@Example.com", "firstname": "Ada", "lastname": "Lovelace"},
    "services": [
      {"serviceid": 9, "name": "Basic", "billingcycle": "Monthly", "nextduedate": "2026-08-01",
       "trafficresetdate": "1", "details": {"port": 443, "bandwidth": {"total": 100, "download": 1.5}}},
      {"serviceid": 10, "name": "Pro", "billingcycle": "Annually", "nextduedate": "2027-01-01",
       "trafficresetdate": "15"}],
    "subscriptions": {"9": "https://sub.example/api/v1/client/subscribe/Vexawindows/t0k"}})");
}

class FakeAccountService {
 public:
  // `bases`: four objects of the scenario's "bases" list ({"mode": ...}).
  explicit FakeAccountService(nlohmann::json bases,
                              nlohmann::json accounts = nlohmann::json::array({test_account()})) {
    // Requests must reach the fake directly, whatever the developer's shell says.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(v);
    nlohmann::json scenario = {
        {"cert", (binary_dir() / "test-pki/server.pem").string()},
        {"key", (binary_dir() / "test-pki/server.key").string()},
        {"log", (dir_.path() / "requests.jsonl").string()},
        {"accounts", std::move(accounts)},
        {"bases", std::move(bases)},
    };
    write_file(dir_.path() / "scenario.json", scenario.dump());
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", (source_dir() / "tests/lab/fake_account_service.py").string(),
        (dir_.path() / "scenario.json").string()});
    for (const auto& p : process_->ready()["ports"]) ports_.push_back(p.get<int>());
  }

  // "https://<host>:<port><prefix>/api/v1" of base `i`.
  std::string base(int i, const std::string& prefix = "") const {
    return "https://" + std::string(kAccountHosts[i]) + ":" + std::to_string(ports_[i]) + prefix +
           "/api/v1";
  }

  desktop::AccountService service() const {
    desktop::AccountService s;
    for (int i = 0; i < 4; ++i) {
      s.bases.push_back(base(i));
      s.resolve.push_back(std::string(kAccountHosts[i]) + ":" + std::to_string(ports_[i]) +
                          ":127.0.0.1");
    }
    s.resolve.push_back(std::string(kWrongHost) + ":" + std::to_string(ports_[0]) + ":127.0.0.1");
    return s;
  }

  int port(int i) const { return ports_[i]; }

  // Every request the fake received, in order: {"base", "method", "path", "headers"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::string log = read_file(dir_.path() / "requests.jsonl");
    std::size_t start = 0, end;
    while ((end = log.find('\n', start)) != std::string::npos) {
      out.push_back(nlohmann::json::parse(log.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  std::vector<int> ports_;
};

}  // namespace vexa::test
