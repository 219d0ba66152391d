// Root's crontab as the router's owner left it, any bytes: the program's five
// lines are added or removed and every line of the owner's survives, in its
// order; a second pass changes nothing.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/service/crontab.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::service;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool managed(std::string_view line) {
  for (auto m : kManagedCronLines)
    if (m == line) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view current = vexa::fuzz::as_text(data, size);
  const std::string removed = CronContent(current, false);
  const std::string installed = CronContent(current, true);

  VEXA_FUZZ_CHECK(removed.empty() || removed.back() == '\n', removed);
  VEXA_FUZZ_CHECK(installed == removed + CronContent("", true), installed);
  VEXA_FUZZ_CHECK(CronContent(installed, true) == installed, installed);
  VEXA_FUZZ_CHECK(CronContent(installed, false) == removed, installed);

  // Every owner's line is kept, in the order it first came, once.
  const auto owner = lines_of(current);
  const auto kept = lines_of(removed);
  std::set<std::string_view> seen;
  std::size_t at = 0;
  for (std::string_view line : owner) {
    if (managed(line) || !seen.insert(line).second) continue;
    VEXA_FUZZ_CHECK(at < kept.size() && kept[at] == line, std::string(line));
    ++at;
  }
  VEXA_FUZZ_CHECK(at == kept.size(), removed);
  return 0;
}
