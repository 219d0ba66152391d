// `vexa-core version` reports the pin policy set the router really has: a
// policy file at /etc/mihomo/tls-pins.json, placed inside a mount namespace
// over an overlay of /etc (the machine's own /etc is never touched).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/lab/net/net_world.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(VersionPinsLab, ReportsThePolicyFileInForce) {
  auto dir = vexa::lab::scratchDir("vexa-version");
  std::ofstream(dir / "pins.json")
      << R"({"version":" ops-7 ","policies":[{"name":"vexa","domains":["x.test"],"pins":["p"]}]})";
  std::filesystem::create_directories(dir / "upper");
  std::filesystem::create_directories(dir / "work");
  std::string d = dir.string();
  std::string script = "mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + d +
                       "/upper,workdir=" + d + "/work /etc && mkdir -p /etc/mihomo && cp " + d +
                       "/pins.json /etc/mihomo/tls-pins.json && " + VEXA_BINARY_DIR +
                       "/bin/vexa-core version";
  std::string out = run("unshare -m sh -c '" + script + "' 2>&1");
  EXPECT_THAT(out, ::testing::HasSubstr("\"tls_client_profile\": \"chrome_120_h1\""));
  EXPECT_THAT(out, ::testing::HasSubstr("\"tls_pinset_source\": \"runtime-file:/etc/mihomo/tls-pins.json\""));
  EXPECT_THAT(out, ::testing::HasSubstr("\"tls_pinset_version\": \"ops-7\""));
  std::filesystem::remove_all(dir);
}

}  // namespace
