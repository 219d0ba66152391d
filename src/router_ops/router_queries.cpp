#include "src/router_ops/router_queries.h"

#include <algorithm>
#include <cctype>

#include "src/ssh/remote_command.h"
#include "src/router_ops/router_package.h"
#include "src/text/shell_quote.h"
#include "src/text/utf8.h"

namespace vexa::desktop {
namespace {

Result<bool> exits_zero(const SshSession& session, const std::string& command) {
  auto output = run_command_impl(session, command, true);
  if (!output) return fail(output.error());
  return output->status == 0;
}

}  // namespace

Result<std::optional<std::string>> read_uci_value(const SshSession& session, std::string_view option_path) {
  auto output = run_command_impl(session, "uci -q get " + std::string(option_path), true);
  if (!output) return fail(output.error());
  std::optional<std::string> value;
  if (output->status == 0) {
    std::string_view trimmed = trim(output->stdout_text);
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  return value;
}

Result<bool> service_active(const SshSession& session) {
  auto output = run_command_impl(session, std::string(router::kInitScript) + " status", true);
  if (!output) return fail(output.error());
  if (output->status != 0) return false;
  std::string text = output->stdout_text + "\n" + output->stderr_text;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("active") != std::string::npos || text.find("running") != std::string::npos;
}

Result<bool> service_exists(const SshSession& session) {
  return exits_zero(session, "test -x " + std::string(router::kInitScript));
}

Result<bool> wait_service_active(const SshSession& session, Env& env) {
  for (int check = 0; check < kServiceWaitChecks; ++check) {
    auto active = service_active(session);
    if (!active || *active) return active;
    env.sleep_for(kServiceWaitPause);
  }
  return false;
}

Result<bool> remote_path_is_executable(const SshSession& session) {
  return exits_zero(session, "test -x " + shell_escape_single(router::kEmmcTool));
}

}  // namespace vexa::desktop
