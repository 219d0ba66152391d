// The normalisers of stored settings: whatever a settings file holds, the
// value that reaches a command line or the kernel profile has its expected
// shape (or is the default), and normalising it again changes nothing.
#include <cctype>
#include <cstdint>
#include <string>

#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/normalize.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::service;

namespace {

bool only(std::string_view s, std::string_view allowed) { return s.find_first_not_of(allowed) == std::string_view::npos; }

constexpr std::string_view kDigits = "0123456789";

bool signed_decimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && only(s, kDigits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::string value(in.part());
  const std::string other(in.rest());

  const std::string tun = NormalizeTunDeviceValue(value);
  VEXA_FUZZ_CHECK(!tun.empty() && only(tun, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._"), tun);
  VEXA_FUZZ_CHECK(NormalizeTunDeviceValue(tun) == tun, tun);

  const std::string number = NormalizeUintValue(value, "7894");
  VEXA_FUZZ_CHECK(signed_decimal(number) && NormalizeUintValue(number, "7894") == number, number);

  const std::string port = NormalizePortValue(value, "7894");
  VEXA_FUZZ_CHECK(only(port, kDigits) && port.size() <= 5 && port[0] != '0', port);
  VEXA_FUZZ_CHECK(std::stoi(port) >= 1 && std::stoi(port) <= 65535 && NormalizePortValue(port, "1") == port, port);

  const std::string mark = NormalizeMarkValue(value, "0x1");
  VEXA_FUZZ_CHECK((mark.starts_with("0x") && mark.size() > 2 && only(mark.substr(2), "0123456789ABCDEF")) ||
                      signed_decimal(mark),
                  mark);
  VEXA_FUZZ_CHECK(NormalizeMarkValue(mark, "0x2") == mark, mark);

  const auto backend = NormalizeBackendValue(value);
  VEXA_FUZZ_CHECK(backend == "tun" || backend == "tproxy", backend);

  const std::string mode = NormalizeModeValue(value);
  VEXA_FUZZ_CHECK(NormalizeModeValue(mode) == mode && mode != "smart", mode);

  // Adjacent client segments share a slash and only the first is replaced
  // (the tests pin that down), so the URL is not checked for a fixed point.
  const std::string url = NormalizeSubURL(value);
  VEXA_FUZZ_CHECK(url.empty() || (!std::isspace(static_cast<unsigned char>(url.front())) &&
                                   !std::isspace(static_cast<unsigned char>(url.back()))),
                  url);

  const std::string region = NormalizeRegionForOptions(value, {other, "Hong Kong", "JP"});
  VEXA_FUZZ_CHECK(region == value || region == other || region == "Hong Kong", region);

  // State file paths: cleaned once is clean.
  const std::string path = JoinPath(value, other);
  VEXA_FUZZ_CHECK(JoinPath(path, "") == path && path.find("//") == std::string::npos, path);
  return 0;
}
