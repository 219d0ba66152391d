// Time to patch a kernel profile (usability test, rewrite, mode and backend
// lines, and the usability test of the result), for both backends.
//
//   router_profile_patch_bench [benchmark flags]   warm: 10 MB and 50 MB, repeated in one process
//   router_profile_patch_bench --cold MB           one patch of an MB-sized profile in this fresh
//                                                  process; prints its milliseconds
//
// The cold figure is what a cron-started process pays: every buffer the patch
// makes is touched for the first time; the profile it patches was read from a
// file by the program's own file reading, as the program reads it. The warm figure keeps freed memory in
// the process (no mmap for large blocks, no trimming), so that each repetition
// reuses memory already touched instead of paying the first touch again.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "router/internal/platform/files.h"
#include "router/internal/service/profile_patch.h"

namespace {

using vexa::router::service::LifecycleConfig;
using vexa::router::service::PatchUsableConfig;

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

LifecycleConfig Settings(const char* backend) {
  LifecycleConfig cfg;
  cfg.mode = "rule";
  cfg.effective_backend = backend;
  cfg.tproxy_port = "7892";
  cfg.tun_device = "tun0";
  return cfg;
}

void BM_PatchProfile(benchmark::State& state, const char* backend) {
  const std::string profile = MakeProfile(static_cast<size_t>(state.range(0)) << 20);
  const LifecycleConfig cfg = Settings(backend);
  for (auto _ : state) {
    auto patched = PatchUsableConfig(profile, cfg);
    if (!patched) state.SkipWithError("profile not usable");
    benchmark::DoNotOptimize(patched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(profile.size()));
}

BENCHMARK_CAPTURE(BM_PatchProfile, tproxy, "tproxy")->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PatchProfile, tun, "tun")->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The profile as the program holds it before patching: read from a file.
std::string ReadAsTheProgramDoes(const std::string& text) {
  int fd = memfd_create("profile", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("memfd");
    std::exit(1);
  }
  auto read = vexa::router::platform::ReadFile("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().c_str());
    std::exit(1);
  }
  return std::move(*read);
}

int Cold(size_t megabytes) {
  const std::string profile = ReadAsTheProgramDoes(MakeProfile(megabytes << 20));
  const LifecycleConfig cfg = Settings("tproxy");
  auto start = std::chrono::steady_clock::now();
  auto patched = PatchUsableConfig(profile, cfg);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!patched) {
    std::fprintf(stderr, "profile not usable\n");
    return 1;
  }
  std::printf("%.3f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--cold") == 0) return Cold(std::strtoul(argv[2], nullptr, 10));
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
