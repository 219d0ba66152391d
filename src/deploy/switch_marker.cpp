#include "src/deploy/switch_marker.h"

#include "src/deploy/package_install.h"
#include "src/ssh/remote_command.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop {

Result<bool> switch_marker_present(const SshSession& session) {
  auto output = run_command_impl(session, "test -e " + std::string(kSwitchMarker), true);
  if (!output) return fail(output.error());
  if (output->status > 1) return fail("switch_marker_read_failed: status=" + std::to_string(output->status));
  return output->status == 0;
}

Result<void> write_switch_marker(const SshSession& session) {
  auto output = run_command_impl(
      session, "mkdir -p " + std::string(kSwitchMarkerDir) + " && : > " + std::string(kSwitchMarker), true);
  if (!output) return fail(output.error());
  if (output->status != 0)
    return fail("switch_marker_write_failed: " + status_and_stderr(*output, true) +
                flash_space_note(session));
  return {};
}

Result<void> remove_switch_marker(const SshSession& session) {
  auto output = run_command_impl(session, "rm -f " + std::string(kSwitchMarker), true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("switch_marker_remove_failed: " + status_and_stderr(*output, true));
  return {};
}

}  // namespace vexa::desktop
