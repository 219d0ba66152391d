// The record of what the program put in place on the router, kept so that
// taking it down needs no setting: a settings file that cannot be read (a
// hand edit uci cannot parse, uci failing) must not leave the LAN steered into
// a kernel that has stopped. The steps that put something in place (the DNS
// takeover, the tuning, the firewall rules and policy routing) record what
// they took from the settings to do it: the state folder (where the DNS and
// tuning backups are), the marks, tables and preferences of the routing rules,
// and the TUN device of the firewall's accept rules. The program's chains,
// comment rules and DNS backup have fixed names there.
//
// File kAppliedRecordPath, plain text: "NAME=VALUE" lines, the settings'
// option names and "state_dir". It is written, atomically, only when what it
// would say differs: at rest nothing is written.
#pragma once

#include <string>

#include "router/internal/platform/result.h"
#include "router/internal/service/lifecycle_config.h"

namespace vexa::router::service {

// Beside the seed and the router package's scripts, outside any folder a setting names.
inline constexpr const char* kAppliedRecordPath = "/etc/mihomo/applied";

// Records what `cfg` puts in place, unless the record says so already.
platform::Status RecordApplied(const LifecycleConfig& cfg, const std::string& path = kAppliedRecordPath);

// The settings to take down with when the stored ones cannot be read: the
// recorded values, normalised as the settings' are (the defaults where the
// record holds none, or none can be read), switched off.
LifecycleConfig AppliedConfig(const std::string& path = kAppliedRecordPath);

}  // namespace vexa::router::service
