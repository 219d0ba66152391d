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
// - vexa-core's own switch (Status storing on or off) and its Logout remove
//   the record: the user's explicit choice supersedes it. So a deploy switches
//   on again only while its record still stands, checked in the command that
//   switches on: a record gone meanwhile means the user chose, and the switch
//   stays as they left it.
// - That command removes the record first and then commits the switch; a
//   switch that cannot be committed gets its record back. A record that
//   cannot be removed is trusted by no deploy (it could outlive the user's own
//   later choice, which could not remove it either): the switch stays off
//   beside it. Its removal is the test, not a file made beside it, which a
//   full disk refuses while the removal still works.
//
// A record holds one line, kSwitchMarkerText. Anything else at its path is no
// record of this kind: an empty file (what deploys that wrote the record before
// their switch-off left), a link, a FIFO or a folder, full or empty; the deploy
// removes it, links never followed. A record found beside a switch that is on
// is stale (the switch went on by other means) and removed too.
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
// upgrade's jobs, its restore and its safe state), which define commit_mihomo
// (router_ops/mihomo_commit.h) first: the switch is committed alone, and where
// that fails nothing of it stays staged (a line left in uci's save folder
// would read as the switch off without its record), nor is a line the user
// staged touched. `was` is a variable that holds the switch as committed
// (committed_mihomo) before it was turned off.
// Commits the switch off.
std::string commit_switch_off();
// Writes the record when $was is 1; fails when it cannot be written.
std::string record_switch_off_if_on(std::string_view was);
// The same, for a switch-off that must not outlast its record: where the
// record cannot be written the switch goes back on (committed) and the
// fragment fails all the same.
std::string record_switch_off_or_switch_back_on(std::string_view was);
// Removes whatever stands at the record's path before the switch goes on;
// fails only where a record stays (what no deploy trusts may stay).
std::string remove_switch_marker_command();

enum class SwitchMarker {
  absent,
  present,  // a record of a deploy's switch-off
  other,    // something else at the record's path: to be removed
};

// What stands at the record's path (never opened unless a regular file).
// "switch_marker_read_failed: status={}".
Result<SwitchMarker> read_switch_marker(const SshSession& session);

// Removes whatever stands at the record's path.
// "switch_marker_remove_failed: status={} stderr={}".
Result<void> remove_switch_marker(const SshSession& session);

// What the switch-off did beside the switch itself.
struct SwitchedOff {
  bool recorded = false;  // the switch was on: the record is written
  // The switch was on and is left off, but the record could not be written:
  // nothing on the router tells this switch-off from the user's own.
  std::optional<std::string> record_failed;
};

enum class WithoutRecord {
  switch_back_on,  // both or neither: a record that cannot be written puts the switch back on
  stay_off,        // the service must stay off: the switch stays off, record or not
};

// Commits the switch off and, when it was on, writes the record, in one
// detached router command. Errors: "service_enabled_set_failed: status={}
// stderr={}" (the switch as it was), and with switch_back_on
// "switch_marker_write_failed: status=2 stderr={}" (the switch back on, as it
// was); each with the disk's space when the router can tell it
// (flash_space_note). A switch left off without its record (with stay_off, or
// where the switch could not go back on either) is `record_failed`:
// "switch_marker_write_failed: status=3 stderr={}", in the same form.
Result<SwitchedOff> switch_off_recording(const SshSession& session, WithoutRecord without_record);

// Which switch-off a switch-on undoes.
enum class SwitchOnWhen {
  // One that wrote its record (this run's or an earlier deploy's), or one
  // that failed and left the switch as it was (or no answer): a switch found
  // off without a record is then the user's.
  record_stands,
  // One that left the switch off without its record (record_failed): the
  // switch goes on.
  always,
};

struct SwitchedOn {
  enum Outcome {
    on,                  // committed on, the record removed first
    left_by_user,        // the record is gone, the switch off: the user's own switch or logout took it
    left_beside_record,  // the record could not be removed: the switch stays off beside it
  } outcome = on;
  std::string record_failed;  // left_beside_record: "switch_marker_remove_failed: status=4 stderr={}"
};

// Commits the switch on in one detached router command; with record_stands
// only while the record stands and once it is removed (a switch found on
// without its record counts as on). Error:
// "service_enabled_set_failed: status={} stderr={}" with the disk's space (the
// switch off, the record put back when there was one).
Result<SwitchedOn> switch_on_removing_record(const SshSession& session, SwitchOnWhen when);

}  // namespace vexa::desktop
