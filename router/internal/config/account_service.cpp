#include "router/internal/config/account_service.h"

namespace vexa::router::config {

namespace {

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t semi = list.find(',', start);
    if (semi == std::string::npos) semi = list.size();
    if (semi > start) out.push_back(list.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> AccountBaseURLs() {
  std::vector<std::string> urls = {"https://" + std::string(VEXA_ACCOUNT_PRIMARY_HOST) + "/api/v1"};
  for (const auto& host : split(VEXA_ACCOUNT_MIRROR_HOSTS)) urls.push_back("https://" + host + "/api/v1");
  return urls;
}

std::vector<BuiltinPinPolicy> BuiltinPinPolicies() {
  std::vector<BuiltinPinPolicy> out = {{"vexa", VEXA_ACCOUNT_PRIMARY_HOST, VEXA_ACCOUNT_PRIMARY_PIN}};
  auto mirrors = split(VEXA_ACCOUNT_MIRROR_HOSTS);
  if (!mirrors.empty()) {
    const std::string& first = mirrors.front();
    std::string parent = first.substr(first.find('.') + 1);
    out.push_back({parent.substr(0, parent.find('.')), parent, VEXA_ACCOUNT_MIRROR_PIN});
  }
  return out;
}

}  // namespace vexa::router::config
