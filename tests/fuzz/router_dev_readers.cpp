// What the live report of the web interface reads from outside: the memory
// figures of `ubus call system info` (JSON), a public IP echo service's body
// and the video service's premium page (the region). Whatever they hold, the
// figures are the reply's 64-bit integers or none, and the report is a JSON
// reply that reads back with the texts it was given.
//
// Input: a choice byte, then the texts; the figures' own form takes two
// number texts, separated by 0x1E, into {"memory":{"free":A,"total":B}}.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/internal/config/build_values.h"
#include "router/internal/contract/responses.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/runner.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/diag_pack.h"
#include "router/internal/service/diagnostics.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router;
using nlohmann::json;

namespace {

class UbusRunner : public platform::Runner {
 public:
  explicit UbusRunner(std::string answer) : answer_(std::move(answer)) {}
  int runs = 0;

  platform::CommandResult Exec(const platform::Context&, const std::string& program,
                               const std::vector<std::string>& args, platform::Capture, std::string_view) override {
    ++runs;
    VEXA_FUZZ_CHECK(program == "ubus" && args == (std::vector<std::string>{"call", "system", "info"}), program);
    return {answer_, std::nullopt};
  }

 private:
  std::string answer_;
};

std::pair<int64_t, int64_t> memory(const std::string& reply) {
  UbusRunner runner(reply);
  const auto figures = service::ReadSystemMemory(platform::Context::Background(), runner);
  VEXA_FUZZ_CHECK(runner.runs == 1, reply);
  for (int64_t n : {figures.first, figures.second}) VEXA_FUZZ_CHECK(!service::FormatBytes(n).empty(), reply);
  return figures;
}

// Any reply: figures only from a JSON object.
void any_memory_reply(const std::string& reply) {
  const auto figures = memory(reply);
  if (figures != std::pair<int64_t, int64_t>{0, 0}) {
    const json tree = json::parse(reply, nullptr, false);
    VEXA_FUZZ_CHECK(tree.is_object(), reply);
  }
}

// A figure's text as JSON: a whole number within 64 bits, null (none), or
// anything else, which spoils the reply.
std::optional<int64_t> figure(const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_null()) return 0;
  const std::string digits = platform::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!value.is_number_integer() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void memory_figures(const std::string& free_text, const std::string& total_text) {
  const std::string reply = "{\"memory\":{\"free\":" + free_text + ",\"total\":" + total_text + "}}";
  const auto figures = memory(reply);
  // Texts that are not one JSON value each may make other members.
  if (!json::accept(free_text) || !json::accept(total_text)) return;
  if (json::parse(reply, nullptr, false).is_discarded()) {
    VEXA_FUZZ_CHECK((figures == std::pair<int64_t, int64_t>{0, 0}), reply);
    return;
  }
  const auto free = figure(free_text), total = figure(total_text);
  const std::pair<int64_t, int64_t> want = free && total ? std::pair(*free, *total) : std::pair<int64_t, int64_t>{0, 0};
  VEXA_FUZZ_CHECK(figures == want, reply);
}

// The report carries the echo's address and the page's region as the texts
// they are, in a reply that is JSON whatever bytes they hold.
void probes(const std::string& body, const std::string& page) {
  const auto address = service::PublicIPOf(body);
  if (address) VEXA_FUZZ_CHECK(!address->empty() && *address == platform::TrimSpace(body), body);
  else VEXA_FUZZ_CHECK(platform::TrimSpace(body).empty(), body);

  const auto region = service::YouTubeRegionOf(page);
  constexpr std::string_view kMarker = "countryCode\":\"";
  if (page.find(config::kMainlandSearchMarker) != std::string::npos) {
    VEXA_FUZZ_CHECK(region && *region == "CN", page);
  } else if (region) {
    VEXA_FUZZ_CHECK(region->size() == 2 && page.find(std::string(kMarker) + *region) == page.find(kMarker), page);
  } else {
    const size_t at = page.find(kMarker);
    VEXA_FUZZ_CHECK(at == std::string::npos || page.size() - at - kMarker.size() < 2, page);
  }

  contract::DevResponse report;
  report.ok = true;
  report.stats.public_ip = address.value_or("Unknown");
  report.stats.youtube_region = region ? *region : "Unknown";
  auto encoded = contract::EncodeJson(report);
  VEXA_FUZZ_CHECK(encoded.ok(), encoded.ok() ? "" : encoded.error());
  const json tree = json::parse(*encoded, nullptr, false);
  VEXA_FUZZ_CHECK(tree.is_object(), *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  switch (which % 3) {
    case 0:
      any_memory_reply(std::string(in.rest()));
      break;
    case 1: {
      const std::string free_text(in.part());
      memory_figures(free_text, std::string(in.rest()));
      break;
    }
    default: {
      const std::string body(in.part());
      probes(body, std::string(in.rest()));
      break;
    }
  }
  return 0;
}
