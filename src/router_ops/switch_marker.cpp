#include "src/router_ops/switch_marker.h"

#include "src/router_ops/router_package.h"
#include "src/router_ops/router_queries.h"
#include "src/ssh/remote_command.h"
#include "src/text/text_words.h"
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

std::string write_record() {
  return "mkdir -p " + std::string(kSwitchMarkerDir) + " && rm -f " + kMarker + " && echo " + kText + " > " + kMarker;
}

std::string set_switch(const char* value) {
  return "uci -q set " + router::uci_option_path(router::option::kEnabled) + "='" + value + "' && uci -q commit " +
         std::string(router::kUciConfig);
}

std::string revert_switch() { return "uci -q revert " + router::uci_option_path(router::option::kEnabled); }

}  // namespace

std::string record_switch_off_if_on(std::string_view was) {
  return "{ [ \"$" + std::string(was) + "\" != 1 ] || { " + write_record() + "; }; }";
}

std::string remove_switch_marker_command() { return "rm -f " + kMarker; }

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

Result<void> probe_switch_marker_removal(const SshSession& session) {
  const std::string probe = kMarker + ".probe";
  auto output = run_command_impl(session, "rm -f " + probe + " && : > " + probe + " && rm -f " + probe, true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("switch_marker_remove_failed: " + status_and_stderr(*output, true));
  return {};
}

Result<void> remove_switch_marker(const SshSession& session) {
  auto output = run_command_impl(session, remove_switch_marker_command(), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("switch_marker_remove_failed: " + status_and_stderr(*output, true));
  return {};
}

Result<SwitchedOff> switch_off_recording(const SshSession& session, WithoutRecord without_record) {
  std::string script = "was=$(uci -q get " + router::uci_option_path(router::option::kEnabled) + ")\n" +
                       "if ! { " + set_switch("0") + "; }; then " + revert_switch() + "; exit 1; fi\n" +
                       "[ \"$was\" = 1 ] || exit 0\n" +
                       "if " + write_record() + "; then echo switch_marker_written; exit 0; fi\n" +
                       "rm -f " + kMarker + " 2>/dev/null\n";
  if (without_record == WithoutRecord::switch_back_on)
    script += "if " + set_switch("1") + "; then exit 2; fi\n" + revert_switch() + "\n";
  script += "exit 3\n";
  auto output = run_command_impl(session, detached(script), true);
  if (!output) return fail(output.error());
  SwitchedOff off;
  switch (output->status) {
    case 0:
      off.recorded = output->stdout_text.find("switch_marker_written") != std::string::npos;
      return off;
    case 2:
    case 3: {
      std::string failed = "switch_marker_write_failed: " + status_and_stderr(*output, true) + flash_space_note(session);
      if (without_record == WithoutRecord::switch_back_on) return fail(std::move(failed));
      off.record_failed = std::move(failed);
      return off;
    }
    default:
      return fail("service_enabled_set_failed: " + status_and_stderr(*output, true) + flash_space_note(session));
  }
}

Result<std::optional<std::string>> switch_on_removing_record(const SshSession& session) {
  const std::string script = "had=0\nif " + is_record() + "; then had=1; fi\n" + "rm -f " + kMarker +
                             "\nleft=$?\n" + "if ! { " + set_switch("1") + "; }; then\n  " + revert_switch() +
                             "\n  if [ \"$had\" = 1 ] && [ ! -e " + kMarker + " ]; then echo " + kText + " > " +
                             kMarker + "; fi\n  exit 1\nfi\n" + "[ \"$left\" = 0 ] || exit 4\n";
  auto output = run_command_impl(session, detached(script), true);
  if (!output) return fail(output.error());
  if (output->status == 0) return std::optional<std::string>();
  if (output->status == 4) return std::optional<std::string>("switch_marker_remove_failed: " + status_and_stderr(*output, true));
  return fail("service_enabled_set_failed: " + status_and_stderr(*output, true) + flash_space_note(session));
}

}  // namespace vexa::desktop
