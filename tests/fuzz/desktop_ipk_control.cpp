// The control text of a package file: its fields, and the metadata taken from them.
#include <cstdint>
#include <string>

#include "src/packages/ipk_file.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::desktop;
using namespace vexa::desktop::packages;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexa::fuzz::as_text(data, size);
  for (const auto& [key, value] : parse_control_fields(text)) {
    // Keys must come out already trimmed and in lower case, with no colon left in them.
    VEXA_FUZZ_CHECK(key == lower_ascii(trim(key)) && key.find(':') == std::string::npos, key);
  }
  // Refusing the text is a valid outcome; the checks below bind only accepted metadata.
  auto meta = parse_ipk_control(text);
  if (!meta) return 0;
  VEXA_FUZZ_CHECK(meta->package == kRouterPackageName, meta->package);
  VEXA_FUZZ_CHECK(!meta->architecture.empty() && split_words(meta->architecture).size() == 1, meta->architecture);
  // Parsing the raw text again must give an equal version, so raw alone is enough to rebuild it.
  auto version = OpenWrtPackageVersion::parse(meta->version.raw);
  VEXA_FUZZ_CHECK(version && *version == meta->version, meta->version.raw);
  for (const std::string& dep : meta->depends) {
    // Each dependency is one word: "libc (>= 1.0)" kept whole would split into three and fail.
    VEXA_FUZZ_CHECK(!dep.empty() && split_words(dep).size() == 1 && dep.find_first_of(",|") == std::string::npos, dep);
  }
  return 0;
}
