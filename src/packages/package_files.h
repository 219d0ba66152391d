// The installed router package's files as they are on the router: the paths
// the package manager lists for it, each with its size, permission bits,
// modification and change time. Taken before an install and again after one
// that did not finish, it tells a package the install never touched (every
// file as it was) from one it replaced half way (a package manager that fails
// on a full disk leaves the files it wrote and keeps the old version in its
// database, so the version alone cannot tell).
//
// The settings under /etc/config are left out: they are the user's, the
// service rewrites them while it runs, and an install keeps or replaces one
// whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/result.h"
#include "src/router_ops/package_manager.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop::packages {

// More paths than this, or a longer list, is no package of ours: not judged.
inline constexpr std::size_t kPackageFilesLimit = 512;
inline constexpr std::size_t kPackageFilesBytesLimit = 64 * 1024;

struct PackageFiles {
  std::vector<std::string> paths;
  std::string stats;  // one line per path, in order: "size mode mtime ctime", or "missing"

  bool operator==(const PackageFiles&) const = default;
};

// The paths of "opkg files luci-app-mihomo" (the lines that begin with "/") or
// "apk info -L luci-app-mihomo" (the lines after its "... contains:" header,
// made absolute), without those under /etc/config/, in order.
std::vector<std::string> parse_package_file_list(std::string_view output);

// Lists the installed package's files and reads their state. Errors: transport
// failures, "package_files_list_failed: status={}", "package_files_not_listed"
// (an installed package without a file is no list we can judge by),
// "package_files_too_many", and those of package_file_stats.
Result<PackageFiles> installed_package_files(const SshSession& session, PackageManager manager);

// The state of `paths` now, in the form of PackageFiles::stats. Errors:
// transport failures, "package_files_stat_failed: status={}" (also when a line
// per path is not there).
Result<std::string> package_file_stats(const SshSession& session, const std::vector<std::string>& paths);

}  // namespace vexa::desktop::packages
