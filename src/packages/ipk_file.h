// Reading the router package file that is about to be deployed (an .ipk on the
// local disk): its control data, as IpkMetadata. Both outer forms are read: a
// gzip-compressed tar (OpenWrt's own) and a Unix ar archive (Debian's). Only
// the control archive is ever read, and at most 4 MiB of it; the package's data
// is never unpacked.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/packages/package_version.h"
#include "src/result.h"

namespace vexa::desktop::packages {

inline constexpr std::string_view kRouterPackageName = "luci-app-mihomo";

struct IpkMetadata {
  std::string package;  // always "luci-app-mihomo"
  OpenWrtPackageVersion version;
  std::string architecture;          // first word of Architecture
  std::vector<std::string> depends;  // first alternative of each Depends entry, in order
};

// The package file's metadata, or one of the bare codes "target_package_...".
Result<IpkMetadata> inspect_local_ipk(const std::filesystem::path& path);

// The text of the control file inside the package file.
Result<std::string> read_control_file(const std::filesystem::path& path);

// Control fields: keys lowered and trimmed, values trimmed; indented lines
// continue the current field; the last of a repeated key wins.
std::map<std::string, std::string> parse_control_fields(std::string_view text);

// The metadata from a control text.
Result<IpkMetadata> parse_ipk_control(std::string_view text);

}  // namespace vexa::desktop::packages
