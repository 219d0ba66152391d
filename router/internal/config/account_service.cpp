#include "router/internal/config/account_service.h"

#include "router/internal/config/build_settings.h"

namespace vexa::router::config {

std::vector<std::string> AccountBaseURLs() {
  std::vector<std::string> urls = {"https://" + std::string(kAccountHostPrimary) + "/api/v1"};
  for (const char* host : kAccountHostMirrors) urls.push_back("https://" + std::string(host) + "/api/v1");
  return urls;
}

std::vector<BuiltinPinPolicy> BuiltinPinPolicies() {
  std::vector<BuiltinPinPolicy> out = {{"vexa", kAccountHostPrimary, kAccountPinPrimary}};
  const std::string first = kAccountHostMirrors[0];
  std::string parent = first.substr(first.find('.') + 1);
  out.push_back({parent.substr(0, parent.find('.')), parent, kAccountPinMirrors});
  return out;
}

}  // namespace vexa::router::config
