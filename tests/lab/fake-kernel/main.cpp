// mihomo (fake): the proxy kernel of the test world.
//
//   mihomo [-d DIR] [-f PROFILE] [-ext-ctl HOST:PORT] [-knobs FILE] [-log FILE] [-port-file FILE]
//
// DIR defaults to /etc/mihomo, PROFILE to DIR/config.yaml, the controller
// address to the profile's external-controller (else 127.0.0.1:9090), the
// knobs to DIR/fake-kernel.json and the request log to /tmp/mihomo-requests.log.
// Knobs (JSON, read at start and at every request):
//   "listen_delay_ms": N     wait before the controller listens (start only)
//   "not_ready": N           the first N GET /configs answer 503
//   "status": {"PUT /proxies/Proxies": 500, ...}   fixed statuses per method and path
//   "stale_now": true        a selection is accepted (204) and never shows
//   "now_lag": N             a selection shows only after N further reads of its group
//   "sticky_mode": true      a mode change is accepted (204) and ignored; a reload still reads the profile's
//   "refuse_reloads": N      the next N reloads by path answer 400 (the count in the file goes down)
// Each request is one line of the log: METHOD TARGET BODY auth=ok|bad|none status=N, the body on one
// line (see LoggedBody).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/lab/fake-kernel/kernel.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt = {{"-d", "/etc/mihomo"}, {"-log", "/tmp/mihomo-requests.log"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  const std::string dir = opt["-d"];
  const std::string profile_path = opt.count("-f") ? opt["-f"] : dir + "/config.yaml";
  const std::string knobs_path = opt.count("-knobs") ? opt["-knobs"] : dir + "/fake-kernel.json";

  auto loaded = vexa::lab::LoadProfile(profile_path);
  if (!loaded.ok) {
    std::cerr << "mihomo: " << loaded.error << "\n";
    return 1;
  }
  auto knobs = vexa::lab::ReadKnobs(knobs_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(knobs.value("listen_delay_ms", 0)));

  std::string address = opt.count("-ext-ctl") ? opt["-ext-ctl"] : loaded.profile.controller;
  if (address.empty()) address = "127.0.0.1:9090";
  try {
    vexa::lab::HttpServer server(address);
    if (opt.count("-port-file")) std::ofstream(opt["-port-file"]) << server.port() << "\n";
    std::cerr << "mihomo: controller on port " << server.port() << "\n";
    vexa::lab::Kernel kernel(std::move(loaded.profile), knobs_path, opt["-log"]);
    server.Serve([&](const vexa::lab::HttpRequest& req) { return kernel.Handle(req); });
  } catch (const std::exception& e) {
    std::cerr << "mihomo: " << e.what() << "\n";
    return 1;
  }
}
