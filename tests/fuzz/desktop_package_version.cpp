// Package versions as package files and package managers print them, and the
// version a dry run reports. Versions are compared to choose install, upgrade,
// reinstall or downgrade, so the order must be a total order.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "src/packages/package_version.h"
#include "tests/fuzz/fuzz_support.h"

using vexa::desktop::packages::OpenWrtPackageVersion;
using vexa::desktop::packages::parse_noaction_target_version;

namespace {

std::optional<OpenWrtPackageVersion> parse(std::string_view text) {
  auto v = OpenWrtPackageVersion::parse(text);
  if (!v) return std::nullopt;
  VEXA_FUZZ_CHECK(!v->release.empty(), v->raw);
  VEXA_FUZZ_CHECK(!v->raw.empty(), std::string(text));
  // The cleaned text reads back as the same version, and cleans to itself.
  auto again = OpenWrtPackageVersion::parse(v->raw);
  VEXA_FUZZ_CHECK(again && *again == *v && again->raw == v->raw, v->raw);
  return std::move(*v);
}

std::string pair_text(const OpenWrtPackageVersion& a, const OpenWrtPackageVersion& b) { return a.raw + " vs " + b.raw; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::string_view whole = vexa::fuzz::as_text(data, size);
  (void)parse_noaction_target_version(whole);

  auto a = parse(in.part());
  auto b = parse(in.part());
  auto c = parse(in.part());
  if (a) VEXA_FUZZ_CHECK((*a <=> *a) == 0, a->raw);
  if (a && b) {
    // Antisymmetric, and equality agrees with the order.
    VEXA_FUZZ_CHECK((*a <=> *b) == (0 <=> (*b <=> *a)), pair_text(*a, *b));
    VEXA_FUZZ_CHECK((*a == *b) == ((*a <=> *b) == 0), pair_text(*a, *b));
  }
  if (a && b && c) {
    // Transitive for every arrangement of the three.
    const OpenWrtPackageVersion* v[3] = {&*a, &*b, &*c};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) {
          if (*v[i] <= *v[j] && *v[j] <= *v[k])
            VEXA_FUZZ_CHECK(*v[i] <= *v[k], v[i]->raw + " <= " + v[j]->raw + " <= " + v[k]->raw);
          if (*v[i] == *v[j] && *v[j] == *v[k])
            VEXA_FUZZ_CHECK(*v[i] == *v[k], v[i]->raw + " == " + v[j]->raw + " == " + v[k]->raw);
        }
  }
  return 0;
}
