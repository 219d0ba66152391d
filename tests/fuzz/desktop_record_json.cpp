// The records the page sends back to the commands (`deviceInfo`, `preseed`),
// read from whatever JSON arrives, and the property that ties reader and
// writer together: a record written and read again is the record.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "src/app/record_json.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;
using nlohmann::json;

namespace {

template <class Record, class Reader>
void round_trip(const Record& record, Reader read) {
  const std::string text = app::to_json_text(record);
  json parsed = json::parse(text, nullptr, false);
  VEXA_FUZZ_CHECK(!parsed.is_discarded(), text);
  auto again = read(&parsed);
  VEXA_FUZZ_CHECK(again.ok(), text + " -> " + (again.ok() ? "" : again.error()));
  VEXA_FUZZ_CHECK(again->has_value() && **again == record, text);
}

// Values for a record built from the input: texts are valid UTF-8, as every
// text the library puts in a record is.
class Maker {
 public:
  explicit Maker(vexa::fuzz::Input& in) : in_(in) {}
  std::string text() { return utf8_lossy(in_.part()); }
  std::optional<std::string> maybe_text() {
    if (in_.byte() & 1) return std::nullopt;
    return text();
  }
  std::uint64_t number() {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | in_.byte();
    return n;
  }
  std::optional<std::uint64_t> maybe_number() {
    if (in_.byte() & 1) return std::nullopt;
    return number();
  }
  std::optional<double> maybe_double() {
    if (in_.byte() & 1) return std::nullopt;
    std::uint64_t bits = number();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) return std::nullopt;  // JSON has no such number
    return d;
  }

 private:
  vexa::fuzz::Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  if (mode & 1) {
    // A record built from the input, written and read back.
    Maker m(in);
    if (mode & 2) {
      DetectDeviceResponse d;
      d.ok = m.maybe_number().has_value();
      d.message = m.text();
      d.model = m.maybe_text();
      d.system = m.maybe_text();
      d.release_version = m.maybe_text();
      d.arch = m.maybe_text();
      d.free_mb = m.maybe_number();
      d.checked_path = m.maybe_text();
      d.device_mode = m.maybe_text();
      d.flash_reason = m.maybe_text();
      d.flash_tool_path = m.maybe_text();
      round_trip(d, app::read_device_info);
    } else {
      DeployPreseed p;
      p.email = m.text();
      p.account_password = m.text();
      p.service_id = m.number();
      p.userid = m.maybe_number();
      p.sub_url = m.maybe_text();
      p.plan_name = m.maybe_text();
      p.plan_cycle = m.maybe_text();
      p.plan_next_due = m.maybe_text();
      p.plan_reset = m.maybe_text();
      p.plan_port = m.maybe_number();
      p.traffic_total = m.maybe_double();
      p.traffic_download = m.maybe_double();
      p.traffic_upload = m.maybe_double();
      round_trip(p, app::read_preseed);
    }
    return 0;
  }

  // Whatever the page sends: any JSON value under the record's key.
  json value = json::parse(in.rest(), nullptr, false);
  if (value.is_discarded()) return 0;
  if (auto device = app::read_device_info(&value); device.ok() && device->has_value())
    round_trip(**device, app::read_device_info);
  if (auto preseed = app::read_preseed(&value); preseed.ok() && preseed->has_value())
    round_trip(**preseed, app::read_preseed);
  return 0;
}
