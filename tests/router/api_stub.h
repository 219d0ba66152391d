// The router program's API with every operation answering its reply type's
// default (ok false, an empty message, no pack found) and touching nothing:
// the base of the recording stand-ins that tests of the daemon and the
// command line put in place of the service, each overriding the operations
// it watches.
#pragma once

#include <string>

#include "router/internal/service/api.h"

namespace vexa::router::testing {

class APIStub : public service::API {
 public:
  using Context = platform::Context;
  using Result = service::LifecycleResult;

  contract::LoginResponse Login(const Context&, const std::string&, const std::string&) override { return {}; }
  contract::OKResponse Logout(const Context&) override { return {}; }
  contract::ServicesResponse Services(const Context&, const std::string&) override { return {}; }
  contract::PlanSelectResponse PlanSelect(const Context&, const std::string&) override { return {}; }
  contract::StatusResponse Status(const Context&, const std::string&, const std::string&, const std::string&,
                                  const std::string&) override {
    return {};
  }
  contract::ProxiesResponse Proxies(const Context&) override { return {}; }
  contract::SettingsResponse Settings(const Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return {};
  }
  contract::DiagResponse Diag(const Context&) override { return {}; }
  contract::DevResponse Dev(const Context&) override { return {}; }
  contract::ConfigResponse Config(const Context&) override { return {}; }
  contract::OKResponse Restore(const Context&) override { return {}; }
  service::DiagDownload DiagDownloadPath(const std::string&) override { return {}; }

  Result Ensure(const Context&) override { return {}; }
  Result Update(const Context&, bool) override { return {}; }
  Result Retry(const Context&) override { return {}; }
  Result Profile(const Context&) override { return {}; }
  Result ProfileRetry(const Context&) override { return {}; }
  Result Healthcheck(const Context&) override { return {}; }
  Result RuntimeSync(const Context&) override { return {}; }
  Result Reload(const Context&) override { return {}; }
  Result Patch(const Context&) override { return {}; }
  Result DNSOn(const Context&) override { return {}; }
  Result DNSOff(const Context&) override { return {}; }
  Result FWOn(const Context&) override { return {}; }
  Result FWOff(const Context&) override { return {}; }
  Result NetTuneOn(const Context&) override { return {}; }
  Result NetTuneOff(const Context&) override { return {}; }
  Result Cron(const Context&, bool) override { return {}; }
  void FirewallInclude(const Context&) override {}
};

}  // namespace vexa::router::testing
