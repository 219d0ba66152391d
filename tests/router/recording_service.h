// The service with its network switches (NetTuneOn ... FWOff) and the
// profile patch recorded into the runner's record as "@NAME" lines, in order
// with the commands they and their callers run. The real operation still
// runs, unless the test names it in `fail` (then it reports ok false without
// running) or sets `recordOnly` (then none runs and all but `fail` report ok):
// for tests of a caller whose switches have tests of their own.
#pragma once

#include <string>

#include "router/internal/service/api_service.h"
#include "tests/router/recording_runner.h"

namespace vexa::router::testing {

class RecordingService : public service::APIService {
 public:
  RecordingService(RecordingRunner& runner, transport::Client* client, platform::Clock& clock)
      : APIService(runner, client, clock), record_(runner) {}

  std::string fail;        // "FWOn", ...
  bool recordOnly = false;  // record, do not run

  using Result = service::LifecycleResult;
  using Context = platform::Context;
  Result NetTuneOn(const Context& c) override { return Step("NetTuneOn", [&] { return APIService::NetTuneOn(c); }); }
  Result NetTuneOff(const Context& c) override { return Step("NetTuneOff", [&] { return APIService::NetTuneOff(c); }); }
  Result DNSOn(const Context& c) override { return Step("DNSOn", [&] { return APIService::DNSOn(c); }); }
  Result DNSOff(const Context& c) override { return Step("DNSOff", [&] { return APIService::DNSOff(c); }); }
  Result FWOn(const Context& c) override { return Step("FWOn", [&] { return APIService::FWOn(c); }); }
  Result FWOff(const Context& c) override { return Step("FWOff", [&] { return APIService::FWOff(c); }); }
  Result Patch(const Context& c) override { return Step("Patch", [&] { return APIService::Patch(c); }); }

 private:
  // `real` calls the base class's operation by its qualified name: a pointer
  // to the virtual member would dispatch back here.
  template <typename Real>
  Result Step(const char* name, Real real) {
    record_.note(std::string("@") + name);
    if (fail == name) return {false, "injected"};
    return recordOnly ? Result{true, ""} : real();
  }

  RecordingRunner& record_;
};

}  // namespace vexa::router::testing
