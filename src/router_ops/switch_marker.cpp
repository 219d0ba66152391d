#include "src/router_ops/switch_marker.h"

#include "src/router_ops/mihomo_commit.h"
#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/ssh/command_output.h"
#include "src/ssh/remote_command.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

const std::string kMarker(kSwitchMarker);
const std::string kText(kSwitchMarkerText);

// A router command that runs to its end on the router whatever becomes of the
// session: its subshell ignores the hangup, the signals a closing session may
// send and the broken pipe of an output nobody reads any more; the session
// waits for it and answers its exit status.
std::string detached(const std::string& script) {
  return "( trap '' HUP INT TERM PIPE\n" + script + ") </dev/null & wait $!";
}

// Exit status 0 when the record at the path holds its one line.
std::string is_record() { return "[ -f " + kMarker + " ] && [ ! -L " + kMarker + " ] && [ \"$(head -c 64 " + kMarker + ")\" = " + kText + " ]"; }

// Whatever stands at the path goes, a folder with all it holds; a link is
// removed itself, never followed.
std::string remove_record() { return "rm -rf " + kMarker; }

std::string write_record() {
  return "mkdir -p " + std::string(kSwitchMarkerDir) + " && " + remove_record() + " && echo " + kText +
         " > " + kMarker;
}

// The switch alone committed; where that fails nothing of it stays staged.
std::string set_switch(const char* value) {
  return "commit_mihomo " + router::uci_option_path(router::option::kEnabled) + "=" + value;
}

// The switch as committed, whatever anyone staged over it.
std::string read_switch() {
  return "$(committed_mihomo " + router::uci_option_path(router::option::kEnabled) + ")";
}

// Exit 5: the record is gone and the switch off; 4: the record could not be
// removed (the switch stays off); 1: the switch could not be committed (the
// record put back). A record gone beside a switch that is on is a switch-on
// done already: one whose answer the session lost, or the user's. A switch
// already on is not committed again.
std::string switch_on_script(SwitchOnWhen when) {
  const bool record = when == SwitchOnWhen::record_stands;
  const std::string is_on = "[ \"" + read_switch() + "\" = 1 ]";
  std::string script = mihomo_commit_function() + mihomo_committed_function();
  if (record)
    script += "if ! { " + is_record() + "; }; then " + is_on + " && exit 0; exit 5; fi\n" + remove_record() +
             " || exit 4\n";
  script += is_on + " && exit 0\nif ! " + set_switch("1") + "; then\n";
  if (record)
    script += "  [ -e " + kMarker + " ] || [ -L " + kMarker + " ] || echo " + kText + " > " + kMarker + "\n";
  return script + "  exit 1\nfi\n";
}

}  // namespace

std::string record_switch_off_if_on(std::string_view was) {
  return "{ [ \"$" + std::string(was) + "\" != 1 ] || { " + write_record() + "; }; }";
}

std::string record_switch_off_or_switch_back_on(std::string_view was) {
  return "{ [ \"$" + std::string(was) + "\" != 1 ] || { " + write_record() + "; } || { " + remove_record() +
         " 2>/dev/null; " + set_switch("1") + "; false; }; }";
}

std::string commit_switch_off() { return set_switch("0"); }

std::string remove_switch_marker_command() {
  return "{ " + remove_record() + " || ! { " + is_record() + "; }; }";
}

Result<SwitchMarker> read_switch_marker(const SshSession& session) {
  const std::string command = "if " + is_record() + "; then echo present; elif [ -e " + kMarker + " ] || [ -L " +
                              kMarker + " ]; then echo other; else echo absent; fi";
  auto output = run_command_impl(session, command, true);
  if (!output) return fail(output.error());
  const std::string_view word = trim(output->stdout_text);
  if (output->status == 0 && word == "present") return SwitchMarker::present;
  if (output->status == 0 && word == "other") return SwitchMarker::other;
  if (output->status == 0 && word == "absent") return SwitchMarker::absent;
  return fail("switch_marker_read_failed: status=" + std::to_string(output->status));
}

Result<void> remove_switch_marker(const SshSession& session) {
  auto output = run_command_impl(session, remove_record(), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("switch_marker_remove_failed: " + status_and_stderr(*output, true));
  return {};
}

Result<SwitchedOff> switch_off_recording(const SshSession& session, WithoutRecord without_record) {
  std::string script = mihomo_commit_function() + mihomo_committed_function() + "was=" + read_switch() + "\n" +
                       commit_switch_off() + " || exit 1\n" +
                       "[ \"$was\" = 1 ] || exit 0\n" + "if " + write_record() +
                       "; then echo switch_marker_written; exit 0; fi\n" + remove_record() + " 2>/dev/null\n";
  if (without_record == WithoutRecord::switch_back_on)
    script += "if " + set_switch("1") + "; then exit 2; fi\n";
  script += "exit 3\n";
  auto output = run_command_impl(session, detached(script), true);
  if (!output) return fail(output.error());
  SwitchedOff off;
  switch (output->status) {
    case 0:
      off.recorded = output->stdout_text.find("switch_marker_written") != std::string::npos;
      return off;
    case 2:  // the switch back on: as it was
    case 3: {  // the switch left off
      std::string failed = "switch_marker_write_failed: " + status_and_stderr(*output, true) + flash_space_note(session);
      if (output->status == 2) return fail(std::move(failed));
      off.record_failed = std::move(failed);
      return off;
    }
    default:
      return fail("service_enabled_set_failed: " + status_and_stderr(*output, true) + flash_space_note(session));
  }
}

Result<SwitchedOn> switch_on_removing_record(const SshSession& session, SwitchOnWhen when) {
  auto output = run_command_impl(session, detached(switch_on_script(when)), true);
  if (!output) return fail(output.error());
  switch (output->status) {
    case 0:
      return SwitchedOn{};
    case 5:
      return SwitchedOn{SwitchedOn::left_by_user, {}};
    case 4:
      return SwitchedOn{SwitchedOn::left_beside_record,
                        "switch_marker_remove_failed: " + status_and_stderr(*output, true)};
    default:
      return fail("service_enabled_set_failed: " + status_and_stderr(*output, true) +
                  flash_space_note(session));
  }
}

}  // namespace vexa::desktop
