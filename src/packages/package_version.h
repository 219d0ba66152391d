// OpenWrtPackageVersion: the version model with which installed, target and
// threshold versions of the router package are compared, and the reading of the
// version that a package manager's dry run says it would install.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/result.h"

namespace vexa::desktop::packages {

// "2026.7.22.5-r1": release numbers 2026, 7, 22, 5 and revision 1. Two versions
// are equal when their numbers are (1.0-r1 equals 1-r1); `raw` is only shown,
// never compared.
struct OpenWrtPackageVersion {
  std::vector<std::uint64_t> release;  // never empty; no trailing zeros beyond the first element
  std::uint64_t revision = 0;          // after the last "-r"; 0 without one
  std::string raw;                     // the cleaned text, as every message shows it

  // Texts: "package_version_empty", "package_version_revision_invalid",
  // "package_version_release_invalid".
  static Result<OpenWrtPackageVersion> parse(std::string_view text);

  // Release position by position (a missing position counts as 0), then revision.
  std::strong_ordering operator<=>(const OpenWrtPackageVersion& other) const;
  bool operator==(const OpenWrtPackageVersion& other) const;
};

// The version of luci-app-mihomo in a dry run's text (its standard output, a
// line feed and its standard error): the first line holding
// "luci-app-mihomo (" with a ")" after it decides, with its parse result good or
// bad; otherwise a line naming the package with " to " gives the word after the
// last " to " when that parses. None: "package_preflight_version_not_reported".
Result<OpenWrtPackageVersion> parse_noaction_target_version(std::string_view text);

}  // namespace vexa::desktop::packages
