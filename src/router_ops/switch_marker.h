// The record a deploy leaves on the router when it switches the service off
// (mihomo.main.enabled from 1 to 0): the file /etc/mihomo/deploy_switched_off,
// which survives reboots and lies outside what a legacy upgrade's snapshot
// puts back. It says the switch is off because a deploy turned it off while it
// was on, not because the user did; a later deploy that finds it beside a
// switch that is off switches the service on again. The router program shares
// the file (src/README.md, router/README.md).
//
// It lives exactly as long as the switch-off it records:
// - The switch-off and the record are one router command, detached from the
//   session so that it runs to its end when the desktop or its connection goes
//   mid-command. The switch is committed off first and the record written
//   after it, so a record never stands beside a switch that is still on; a
//   record that cannot be written puts the switch back on (both or neither),
//   except where the service must stay off whatever becomes of the record.
// - Switching the service on again removes the record first and then commits
//   the switch, in one such command; a switch that cannot be committed gets
//   its record back.
// - vexa-core's own switch (Status storing on or off) and its Logout remove
//   the record: the user's explicit choice supersedes it.
//
// A record holds one line, kSwitchMarkerText. Anything else at its path is no
// record of this kind: an empty file (what deploys that wrote the record before
// their switch-off left), a link, a FIFO or a folder; the deploy removes it.
// A record found beside a switch that is on is stale (the switch went on by
// other means) and removed too. A record that this deploy cannot remove is
// trusted by no deploy: it could outlive the user's own later choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop {

inline constexpr std::string_view kSwitchMarkerDir = "/etc/mihomo";
inline constexpr std::string_view kSwitchMarker = "/etc/mihomo/deploy_switched_off";
inline constexpr std::string_view kSwitchMarkerText = "switch_committed_off";

// Shell fragments for the router scripts that turn the switch (the legacy
// upgrade's jobs, its restore and its safe state). `was` is a variable that
// holds the switch as read before it was turned off.
// Writes the record when $was is 1; fails when it cannot be written.
std::string record_switch_off_if_on(std::string_view was);
// Removes the record (or whatever stands at its path); fails when it cannot.
std::string remove_switch_marker_command();

enum class SwitchMarker {
  absent,
  present,  // a record of a deploy's switch-off
  other,    // something else at the record's path: to be removed
};

// What stands at the record's path (never opened unless a regular file).
// "switch_marker_read_failed: status={}".
Result<SwitchMarker> read_switch_marker(const SshSession& session);

// Whether the record could be removed now: a file made and removed beside it.
// "switch_marker_remove_failed: status={} stderr={}".
Result<void> probe_switch_marker_removal(const SshSession& session);

// Removes whatever stands at the record's path.
// "switch_marker_remove_failed: status={} stderr={}".
Result<void> remove_switch_marker(const SshSession& session);

// What the switch-off did beside the switch itself.
struct SwitchedOff {
  bool recorded = false;                     // the switch was on: the record is written
  std::optional<std::string> record_failed;  // the switch was on and the record could not be written
};

enum class WithoutRecord {
  switch_back_on,  // both or neither: a record that cannot be written puts the switch back on
  stay_off,        // the service must stay off: the switch stays off, record or not
};

// Commits the switch off and, when it was on, writes the record, in one
// detached router command. Errors: "service_enabled_set_failed: status={}
// stderr={}" (the switch as it was), and with switch_back_on
// "switch_marker_write_failed: status={} stderr={}" (the switch back on, or,
// with status=3, left off when that failed too); each with the disk's space
// when the router can tell it (flash_space_note). With stay_off a record that
// cannot be written is `record_failed`, in the same form.
Result<SwitchedOff> switch_off_recording(const SshSession& session, WithoutRecord without_record);

// Removes the record, then commits the switch on, in one detached router
// command. "service_enabled_set_failed: status={} stderr={}" with the disk's
// space (the switch off, the record put back when there was one). A switch
// that went on while the record could not be removed answers the record's
// failure ("switch_marker_remove_failed: status=4 stderr={}").
Result<std::optional<std::string>> switch_on_removing_record(const SshSession& session);

}  // namespace vexa::desktop
