#include "router/internal/service/api_service.h"

#include <sys/stat.h>

#include <cctype>

#include "router/internal/platform/exec_runner.h"

namespace vexa::router::service {

namespace {

constexpr const char* kNotImplemented = "not_implemented";

template <class Reply>
Reply NotImplementedReply() {
  Reply r;
  r.ok = false;
  r.message = kNotImplemented;
  return r;
}

// The runner of a process: stateless, so one serves every service object.
platform::Runner& ProcessRunner() {
  static platform::ExecRunner runner;
  return runner;
}

}  // namespace

using namespace contract;

APIService::APIService(platform::Runner& runner, transport::Client* client, platform::Clock& clock)
    : Platform(runner),
      Transport(client),
      clock_(clock),
      settings_(runner),
      profiles_(settings_),
      controller_(client, clock, settings_, profiles_),
      updater_(client, clock, settings_, controller_),
      firewall_(runner),
      routing_(runner),
      dns_(runner),
      tuning_(runner) {}

APIService::APIService() : APIService(ProcessRunner(), nullptr, platform::SystemClock()) {}

lifecycleConfig APIService::loadLifecycleConfig(const Context& ctx) {
  return service::loadLifecycleConfig(ctx, settings_, Platform);
}

PlanSelectResponse APIService::PlanSelect(const Context&, const std::string&) {
  return NotImplementedReply<PlanSelectResponse>();
}
DiagResponse APIService::Diag(const Context&) { return NotImplementedReply<DiagResponse>(); }
DevResponse APIService::Dev(const Context&) { return NotImplementedReply<DevResponse>(); }
OKResponse APIService::Restore(const Context&) { return NotImplementedReply<OKResponse>(); }
DiagDownload APIService::DiagDownloadPath(const std::string& id) {
  // Letters, digits, "_" and "-" only: the id names a file and cannot leave /tmp.
  if (id.empty()) return {};
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return {};
  std::string path = "/tmp/mihomo_diag_" + id + ".pack";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {path, true};
}


nlohmann::json APIService::NotImplemented(const std::string& operation) const {
  return nlohmann::json{{"ok", false}, {"message", kNotImplemented}, {"operation", operation}};
}

std::unique_ptr<APIService> NewAPIService(transport::Client* client) {
  return std::make_unique<APIService>(ProcessRunner(), client, platform::SystemClock());
}

}  // namespace vexa::router::service
