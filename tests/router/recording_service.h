// The service with its network switches (NetTuneOn ... FWOff) recorded into
// the runner's record as "@NAME" lines, in order with the commands they and
// their callers run. The real operation still runs, unless the test names it
// in `fail`: then it reports ok false without running.
#pragma once

#include <string>

#include "router/internal/service/api_service.h"
#include "tests/router/recording_runner.h"

namespace vexa::router::testing {

class RecordingService : public service::APIService {
 public:
  RecordingService(RecordingRunner& runner, transport::Client* client, platform::Clock& clock)
      : APIService(runner, client, clock), record_(runner) {}

  std::string fail;  // "FWOn", ...

  using Result = service::LifecycleResult;
  using Context = platform::Context;
  Result NetTuneOn(const Context& c) override { return Step("NetTuneOn", [&] { return APIService::NetTuneOn(c); }); }
  Result NetTuneOff(const Context& c) override { return Step("NetTuneOff", [&] { return APIService::NetTuneOff(c); }); }
  Result DNSOn(const Context& c) override { return Step("DNSOn", [&] { return APIService::DNSOn(c); }); }
  Result DNSOff(const Context& c) override { return Step("DNSOff", [&] { return APIService::DNSOff(c); }); }
  Result FWOn(const Context& c) override { return Step("FWOn", [&] { return APIService::FWOn(c); }); }
  Result FWOff(const Context& c) override { return Step("FWOff", [&] { return APIService::FWOff(c); }); }

 private:
  // `real` calls the base class's operation by its qualified name: a pointer
  // to the virtual member would dispatch back here.
  template <typename Real>
  Result Step(const char* name, Real real) {
    record_.note(std::string("@") + name);
    if (fail == name) return {false, "injected"};
    return real();
  }

  RecordingRunner& record_;
};

}  // namespace vexa::router::testing
