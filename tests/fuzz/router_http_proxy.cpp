// The outbound client's proxy: NO_PROXY (host names, their subdomains, IP
// addresses, CIDR ranges, ports) decides whether a URL goes through the
// proxy, and the proxy's reply to CONNECT decides whether the tunnel is
// entered. The proxy is one end of a socket pair whose other end holds the
// input's reply, so no request ever leaves the process.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/transport/http_client.h"
#include "router/internal/transport/proxy.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/router_shared.h"

using namespace vexa::router;
using namespace vexa::router::transport;

namespace {

constexpr const char* kProxy = "http://fuzz:proxy-secret@proxy.invalid:3128";

bool proxied(const std::string& no_proxy, const Url& target) {
  ProxyConfig config{kProxy, kProxy, no_proxy};
  auto proxy = config.ProxyFor(target);
  VEXA_FUZZ_CHECK(proxy.ok(), proxy.err().text);
  return proxy->has_value();
}

std::string lower_trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void no_proxy(const std::string& list, const std::string& host, const std::string& extra) {
  auto target = ParseUrl("https://" + host + "/x");
  if (!target) return;
  const bool via_proxy = proxied(list, *target);
  const std::string& h = target->host;
  in_addr v4;
  const bool loopback_v4 = ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  if (h == "localhost" || loopback_v4 || h == "::1") VEXA_FUZZ_CHECK(!via_proxy, h);
  // One more entry never sends through the proxy what went direct.
  if (!via_proxy) VEXA_FUZZ_CHECK(!proxied(list + "," + extra, *target), list + "," + extra);
  VEXA_FUZZ_CHECK(!proxied(list + ",*", *target), list);
  if (!h.empty() && h.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos &&
      h.front() != '.')
    VEXA_FUZZ_CHECK(!proxied(list + ", " + h + " ", *target), h);
  // A range alone lets a host go direct only when it is a well-formed one:
  // an address, '/', and a prefix length of decimal digits, no more of them
  // than the family's longest length has.
  if (!proxied("", *target)) return;  // the loopback host
  const std::size_t most_digits = ::inet_pton(AF_INET, h.c_str(), &v4) == 1 ? 2 : 3;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string entry = lower_trimmed(list.substr(start, comma - start));
    start = comma + 1;
    const size_t slash = entry.find('/');
    if (slash == std::string::npos || proxied(entry, *target)) continue;
    const std::string bits = entry.substr(slash + 1);
    VEXA_FUZZ_CHECK(
        !bits.empty() && bits.size() <= most_digits && bits.find_first_not_of("0123456789") == std::string::npos,
        entry);
  }
}

void connect_reply(std::uint8_t flags, const std::string& reply) {
  vexa::fuzz::ReplyPairs peers;
  bool tunnel = false;
  Dialers dialers;
  dialers.tcp = [&](const Budget&, std::string_view address) -> Result<UniqueFd> {
    VEXA_FUZZ_CHECK(address == "proxy.invalid:3128", std::string(address));
    return UniqueFd(peers.dial(reply));
  };
  dialers.tls = [&](const Budget&, UniqueFd, const std::string& host) -> Result<std::unique_ptr<Conn>> {
    VEXA_FUZZ_CHECK(host == "api.example.invalid", host);
    tunnel = true;
    return Fail("tls_not_in_this_test");
  };
  HttpSettings settings;
  settings.timeout = std::chrono::seconds(10);
  settings.proxy = ProxyConfig{kProxy, kProxy, ""};
  {
    HttpClient client(settings, std::move(dialers));
    Request request;
    request.method = (flags & 1) ? "POST" : "GET";
    request.url = "https://api.example.invalid/v1/profile";
    auto response = client.Do(platform::Context::Background(), request);
    VEXA_FUZZ_CHECK(!response, "a reply without the tunnel's TLS");
    const std::string& error = response.err().text;
    VEXA_FUZZ_CHECK(error.find("proxy-secret") == std::string::npos, error);
    if (tunnel) {
      // The tunnel is entered only after the whole header block of a 2xx reply.
      VEXA_FUZZ_CHECK(reply.starts_with("HTTP/1.") && reply.size() > 9 && reply[9] == '2',
                      reply.substr(0, 40));
      VEXA_FUZZ_CHECK(reply.find("\r\n\r\n") != std::string::npos || reply.find("\n\n") != std::string::npos,
                      reply.substr(0, 40));
    } else {
      VEXA_FUZZ_CHECK(error.starts_with("proxy_connect_failed: "), error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  if (flags & 0x80) {
    const std::string list(in.part());
    const std::string host(in.part());
    no_proxy(list, host, std::string(in.rest()));
  } else {
    connect_reply(flags, std::string(in.rest()));
  }
  return 0;
}
