// Time to patch a 10 MB kernel profile (usability test, rewrite, mode and
// backend lines, and the usability test of the result), for both backends.
#include <benchmark/benchmark.h>

#include <string>

#include "router/internal/service/profile_patch.h"

namespace {

using vexa::router::service::lifecycleConfig;
using vexa::router::service::patchUsableConfig;

// A subscription-like profile of about `size` bytes: header, a TUN and a DNS
// section, then proxies until the size is reached, groups and rules.
std::string MakeProfile(size_t size) {
  std::string p =
      "# generated\nmixed-port: 7890\nmode: rule\nexternal-controller: 127.0.0.1:9090\n"
      "tun:\n  enable: true\n  stack: system\n\ndns:\n  enable: true\n  listen: 0.0.0.0:53\n\nproxies:\n";
  std::string groups = "proxy-groups:\n  - name: Proxies\n    type: select\n    proxies:\n";
  for (int i = 0; p.size() + groups.size() < size; ++i) {
    std::string name = "node-" + std::to_string(i);
    p += "  - name: \"" + name + "\"\n    type: ss\n    server: " + name +
         ".example.net\n    port: 443\n    cipher: aes-128-gcm\n    password: \"0123456789abcdef\"\n";
    groups += "      - \"" + name + "\"\n";
  }
  return p + groups + "rules:\n  - MATCH,Proxies\n";
}

void BM_PatchProfile10MB(benchmark::State& state, const char* backend) {
  static const std::string profile = MakeProfile(10u << 20);
  lifecycleConfig cfg;
  cfg.Mode = "rule";
  cfg.EffectiveBackend = backend;
  cfg.TProxyPort = "7892";
  cfg.TunDevice = "tun0";
  for (auto _ : state) {
    auto patched = patchUsableConfig(profile, cfg);
    if (!patched) state.SkipWithError("profile not usable");
    benchmark::DoNotOptimize(patched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(profile.size()));
}

BENCHMARK_CAPTURE(BM_PatchProfile10MB, tproxy, "tproxy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PatchProfile10MB, tun, "tun")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
