// Replies to vexa-core's outbound HTTP client, as any peer may send them:
// the status line, headers, a body by length or in chunks, redirects. Each
// connection the client dials is one end of a socket pair whose other end
// holds the input and then ends, so no request ever leaves the process.
#include <cstdint>
#include <string>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/transport/http_client.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/router_shared.h"

using namespace vexa::router;
using namespace vexa::router::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string reply(in.rest());

  vexa::fuzz::ReplyPairs peers;
  Dialers dialers;
  dialers.tcp = [&](const Budget&, std::string_view) -> Result<UniqueFd> {
    return UniqueFd(peers.dial(reply));
  };
  dialers.tls = [](const Budget&, UniqueFd, const std::string&) -> Result<std::unique_ptr<Conn>> {
    return Fail("tls_not_in_this_test");
  };

  HttpSettings settings;
  settings.timeout = std::chrono::seconds(10);
  {
    HttpClient client(settings, std::move(dialers));
    Request request;
    request.method = (flags & 1) ? "HEAD" : (flags & 2) ? "POST" : "GET";
    request.url = "http://controller.invalid:9090/proxies";
    if (flags & 2) request.body = "{\"name\":\"JP\"}";
    request.max_body = (flags & 4) ? 16 : (flags & 8) ? 4096 : kDefaultMaxBody;
    auto response = client.Do(platform::Context::Background(), request);
    if (response) {
      VEXA_FUZZ_CHECK(response->status >= 0 && response->status <= 999, std::to_string(response->status));
      VEXA_FUZZ_CHECK(response->body.size() <= request.max_body,
                      "a body over the limit: " + std::to_string(response->body.size()));
      VEXA_FUZZ_CHECK(request.method != "HEAD" || response->body.empty(), "a body for HEAD");
    }
  }
  return 0;
}
