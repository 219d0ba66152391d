// The record a deploy leaves on the router before it switches the service off
// (mihomo.main.enabled from 1 to 0) to install: a file in the package's folder
// under /etc, which keeps it across reboots, outside what a legacy upgrade's
// snapshot puts back (so a failed upgrade's safe state, which switches the
// service off, keeps it too). A run that ends before it switches the
// service on again (killed, its connection gone for good, the router's password
// changed, a failed verification) leaves it there, and the next deploy that
// finds it with the switch off knows the switch is off because a deploy turned
// it off, not because the user did, and switches it on at its start.
//
// The record goes when a run switches the service on again. A switch found on
// makes a record stale (the user, or the router's web page, switched it on):
// the run that finds it so uses it as its own when it switches the service off,
// or removes it. A switch the user had off before any deploy is never recorded,
// so it stays off.
//
// On the router's flash file systems (jffs2, ubifs) writes reach the flash in
// the order they were made, so the record is there before the switch is off.
#pragma once

#include <string_view>

#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

inline constexpr std::string_view kSwitchMarkerDir = "/etc/mihomo";
inline constexpr std::string_view kSwitchMarker = "/etc/mihomo/deploy_switched_off";

// "test -e" of the record. "switch_marker_read_failed: status={}".
Result<bool> switch_marker_present(const SshSession& session);

// Makes the (empty) record, and its folder when missing.
// "switch_marker_write_failed: status={} stderr={}", with the disk's space
// when the router can tell it (flash_space_note).
Result<void> write_switch_marker(const SshSession& session);

// "switch_marker_remove_failed: status={} stderr={}".
Result<void> remove_switch_marker(const SshSession& session);

}  // namespace vexa::desktop
