// Normalisers of stored setting values. The firewall, routing and profile code
// insert these texts into commands and the kernel profile as they stand, so a
// value that does not have its expected shape falls back to the default
// rather than reaching a command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "router/internal/config/backend.h"

namespace vexa::router::service {

// Only ASCII letters, digits, "-", "." and "_" are kept; nothing left gives "tun0".
std::string NormalizeTunDeviceValue(std::string_view value);
// A decimal integer (sign and leading zeros kept as written), else `def`.
std::string NormalizeUintValue(std::string_view value, std::string_view def);
// A decimal integer from 1 to 65535 in canonical form, else `def`.
std::string NormalizePortValue(std::string_view value, std::string_view def);
// "0x" and upper-case hex digits, or a decimal integer, else `def`.
std::string NormalizeMarkValue(std::string_view value, std::string_view def);
// Trimmed; exactly "tun" gives "tun", anything else "tproxy".
config::Backend NormalizeBackendValue(std::string_view value);
// Trimmed and lower-cased; "smart" becomes "rule"; any other word is kept.
std::string NormalizeModeValue(std::string_view mode);
// Trimmed, with every desktop or stock client segment of the path replaced by
// this program's subscription client identifier.
std::string NormalizeSubURL(std::string_view url);
// The region as the selector group names it: unchanged when it is an option
// (or empty), else with "+" read as a blank when that form is an option.
std::string NormalizeRegionForOptions(const std::string& region, const std::vector<std::string>& options);

}  // namespace vexa::router::service
