// Small router queries that many operations share: one UCI value, the router
// service's state, waiting for the service, the eMMC tool's presence, and what
// the router's disk says when a write failed. Each runs one traced command; a
// transport error is passed through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/local/env.h"
#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

// "uci -q get <path>" (the path is a constant word, inserted as it is): absent
// on a non-zero status or an empty value, else the trimmed value.
Result<std::optional<std::string>> read_uci_value(const SshSession& session, std::string_view option_path);

// "/etc/init.d/mihomo status": true when it exits 0 and its output (stdout, a
// line feed, stderr) holds "active" or "running" in any letter case.
Result<bool> service_active(const SshSession& session);

// "test -x /etc/init.d/mihomo".
Result<bool> service_exists(const SshSession& session);

// Up to 46 checks with service_active, sleeping 2 s after each false answer;
// true at the first true answer, false after the 46th false one.
Result<bool> wait_service_active(const SshSession& session, Env& env);

inline constexpr int kServiceWaitChecks = 46;
inline constexpr std::chrono::seconds kServiceWaitPause{2};

// What a write that failed on the router's flash says of its disk, from df of
// /overlay (or / without one): " disk={mount} size_kb={} available_kb={}";
// empty when df cannot tell.
std::string flash_space_note(const SshSession& session);
// The note from the output of `df -P -k` (its last line); empty when that
// line is not a well-formed entry.
std::string disk_space_note(std::string_view df_output);

// "test -x '/usr/bin/emmctools-cli'".
Result<bool> remote_path_is_executable(const SshSession& session);

}  // namespace vexa::desktop
