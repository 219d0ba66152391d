#include "router/internal/transport/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "router/internal/transport/dial.h"

namespace vexa::router::transport {

namespace {

std::string EnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string TrimLower(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct IpAddr {
  int family = 0;
  unsigned char bytes[16] = {};
};

bool ParseIp(const std::string& text, IpAddr* out) {
  if (inet_pton(AF_INET, text.c_str(), out->bytes) == 1) {
    out->family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out->bytes) == 1) {
    out->family = AF_INET6;
    return true;
  }
  return false;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  IpAddr ip;
  if (!ParseIp(host, &ip)) return false;
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, kV6Loopback, 16) == 0;
}

bool InCidr(const IpAddr& ip, const std::string& cidr) {
  auto slash = cidr.find('/');
  IpAddr net;
  if (!ParseIp(cidr.substr(0, slash), &net) || net.family != ip.family) return false;
  // The prefix length as decimal digits alone, no more of them than the
  // family's longest length has: "10.0.0.0/" or "/8x" is no range (atoi
  // would read the first as /0, which covers every address), nor is
  // "10.0.0.0/0008", most likely a typo.
  const std::string_view digits = std::string_view(cidr).substr(slash + 1);
  const int total = ip.family == AF_INET ? 32 : 128;
  if (digits.size() > (ip.family == AF_INET ? 2u : 3u)) return false;
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-') return false;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net.bytes[byte] & mask)) return false;
  }
  return true;
}

// NO_PROXY: "*" for everything; IP addresses and CIDR ranges; host names,
// which also cover their subdomains ("example.com"), or only the subdomains
// (".example.com", "*.example.com"); any entry may carry a ":port".
bool Bypassed(const std::string& no_proxy, const Url& target) {
  IpAddr target_ip;
  bool target_is_ip = ParseIp(target.host, &target_ip);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = TrimLower(no_proxy.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (target_is_ip && InCidr(target_ip, entry)) return true;
      continue;
    }
    std::string host = entry, port;
    if (auto split = SplitHostPort(entry); split) {
      host = split->first;
      port = split->second;
    }
    IpAddr entry_ip;
    if (ParseIp(host, &entry_ip)) {
      if (target_is_ip && entry_ip.family == target_ip.family &&
          std::memcmp(entry_ip.bytes, target_ip.bytes, 16) == 0 && (port.empty() || port == target.port))
        return true;
      continue;
    }
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    bool match_host = host[0] != '.';
    std::string suffix = match_host ? "." + host : host;
    const std::string& h = target.host;
    bool hit =
        (h.size() >= suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) ||
        (match_host && h == host);
    if (hit && (port.empty() || port == target.port)) return true;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = EnvAny("NO_PROXY", "no_proxy");
  if (const char* cgi = std::getenv("REQUEST_METHOD"); cgi && *cgi) c.http_proxy.clear();
  return c;
}

Result<std::optional<Url>> ProxyConfig::ProxyFor(const Url& target) const {
  const std::string& raw = target.scheme == "https" ? https_proxy : http_proxy;
  if (raw.empty() || IsLoopback(target.host) || Bypassed(no_proxy, target)) return std::optional<Url>{};
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  auto sep = text.find("://");
  std::string scheme = TrimLower(text.substr(0, sep));
  if (scheme != "http") return Fail("proxy_scheme_unsupported: " + scheme);
  auto parsed = ParseUrl(text);
  if (!parsed) return Fail("proxy_invalid");  // the proxy URL may hold credentials: not echoed
  return std::optional<Url>(parsed.value());
}

}  // namespace vexa::router::transport
