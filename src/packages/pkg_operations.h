// The router's package manager, opkg or apk, driven over an open session: the
// commands the deployment sends to it and how each result is judged. Every
// command is traced; a transport failure ends an operation and is returned
// unchanged. Package names are the program's own constants and go into the
// commands as they are; paths from outside are quoted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/router_ops/package_manager.h"
#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop::packages {

// The router scratch folder for uploads and job files.
inline constexpr std::string_view kScratchDir = "/tmp/vexa-deployer";

// Refreshes the package lists. On opkg, a failure is retried once through the
// GL.iNet mirror: the feed files naming the vendor's global host are switched to
// the mirror host, the update runs again, and every switched file is put back
// from its backup whatever the retry gave, with no backup left behind.
// Errors: "pkg_update_failed: status={} stderr={}" (apk, or no GL.iNet feed),
// "pkg_update_failed: status={} stderr={} fallback={}" (the retry failed too,
// with "glinet_feed_switch_failed: ...", "glinet_feed_restore_failed: ..." or
// "glinet_cn_retry_failed: ..." in fallback).
Result<void> pkg_update(const SshSession& session, PackageManager manager);

// The feed files of the mirror retry from the output of the feed search
// ("grep -rl <global host> /etc/opkg"): its lines, trimmed, that name a file
// under /etc/opkg/ (no ".." component). Any other line is no feed file, and
// the retry copies, edits and moves each file it names.
std::vector<std::string> glinet_feed_files(std::string_view search_output);

// "opkg install a b" / "apk add a b"; an empty list sends nothing.
// "pkg_install_failed: status={} stderr={}".
Result<void> pkg_install(const SshSession& session, PackageManager manager, const std::vector<std::string>& names);

// Installs a package file already on the router (forced reinstall and
// overwrite; on apk without a signature check).
// "pkg_install_failed: manager={} status={} stderr={}".
Result<void> pkg_install_local(const SshSession& session, PackageManager manager, std::string_view remote_path);

// "opkg remove n" / "apk del n"; "pkg_remove_failed: manager={} status={} stderr={}".
Result<void> pkg_remove(const SshSession& session, PackageManager manager, std::string_view name);

// apk: "apk info -e n" exits 0. opkg: "opkg status n" shows a Status line whose
// state is the word installed, or else "opkg list-installed n" lists it.
// Errors: transport failures only.
Result<bool> pkg_is_installed(const SshSession& session, PackageManager manager, std::string_view name);

// What pkg_is_installed reads on opkg. `opkg status`: a Status line
// ("Status: install user installed") names the package's state as a word of
// its own; other states (not-installed, half-installed, unpacked) are no
// installation. `opkg list-installed`: a line begins with the name and a space.
bool status_says_installed(std::string_view output);
bool list_installed_names(std::string_view output, std::string_view name);

// The architecture names of "opkg print-architecture" output: the second word
// of every line whose first word is "arch", in order.
std::vector<std::string> parse_architecture_list(std::string_view text);

}  // namespace vexa::desktop::packages
