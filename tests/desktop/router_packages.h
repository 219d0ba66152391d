// The packages a deploy brings to the router, built for tests: the router
// package itself and the two compatibility dummies, laid out as the desktop
// program ships them (a folder holding luci-app-mihomo.ipk and its companions).
#pragma once

#include <filesystem>
#include <string>

#include "src/packages/payload_files.h"
#include "tests/desktop/temp_dir.h"
#include "tests/lab/ipk_builder.h"

namespace vexa::desktop::testing {

inline lab::IpkSpec plain_package(const std::string& name, const std::string& version,
                                  const std::string& depends = "") {
  lab::IpkSpec spec;
  spec.control = {{"Package", name}, {"Version", version}, {"Architecture", "all"}};
  if (!depends.empty()) spec.control.emplace_back("Depends", depends);
  return spec;
}

// Empty packages that stand in for the real ones through Provides.
inline lab::IpkSpec lua_runtime_dummy() {
  lab::IpkSpec spec = plain_package("luci-lua-runtime-dummy", "0.0-r1");
  spec.control.emplace_back("Provides", "luci-lua-runtime");
  return spec;
}
inline lab::IpkSpec tproxy_dummy() {
  lab::IpkSpec spec = plain_package("mihomo-fw3-tproxy-compat-dummy", "0.0-r1");
  spec.control.emplace_back("Provides", "kmod-nft-socket, kmod-nft-tproxy");
  spec.outer = lab::IpkSpec::ar;
  return spec;
}

inline lab::IpkSpec router_package(const std::string& version,
                                   const std::string& depends = "libc, luci-lua-runtime, kmod-nft-tproxy") {
  lab::IpkSpec spec = plain_package("luci-app-mihomo", version, depends);
  spec.control[2].second = "aarch64_generic";
  spec.files = {{"/etc/config/mihomo", "config mihomo 'main'\n\toption enabled '0'\n"},
                {"/usr/bin/vexa-core", "core " + version, 0755}};
  spec.conffiles = {"/etc/config/mihomo"};
  return spec;
}

// Writes the package folder under `dir`: bundled/luci-app-mihomo.ipk and both
// dummies; returns the main package's path.
inline std::filesystem::path write_bundled(const test::TempDir& dir, const lab::IpkSpec& main) {
  std::filesystem::path folder = dir.path() / "bundled";
  std::filesystem::create_directories(folder);
  test::write_file(folder / std::string(packages::kBundledIpkName), lab::build_ipk(main));
  test::write_file(folder / std::string(packages::kLuaRuntimeDummyFile), lab::build_ipk(lua_runtime_dummy()));
  test::write_file(folder / std::string(packages::kTproxyDummyFile), lab::build_ipk(tproxy_dummy()));
  return folder / std::string(packages::kBundledIpkName);
}

}  // namespace vexa::desktop::testing
