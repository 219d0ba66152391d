// Where the account service lives and the certificate pins its hosts are
// expected to carry. Build settings (CMake cache variables, build_settings.h),
// compiled in.
#pragma once

#include <string>
#include <vector>

namespace vexa::router::config {

// The account service's base URLs in the order they are tried: the primary,
// then the three mirrors; each "https://<host>/api/v1".
std::vector<std::string> AccountBaseURLs();

struct BuiltinPinPolicy {
  std::string name;
  std::string domain;
  std::string pin;  // base64 SHA-256 of the service certificate's SubjectPublicKeyInfo
};

inline constexpr const char* kBuiltinPinsetVersion = "2026-04-16.1";

// Two policies: "vexa" for the primary host, and one named after the mirrors'
// parent domain (its first label) covering that domain.
std::vector<BuiltinPinPolicy> BuiltinPinPolicies();

}  // namespace vexa::router::config
