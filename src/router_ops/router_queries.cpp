#include "src/router_ops/router_queries.h"

#include <algorithm>
#include <cctype>

#include "src/router_ops/router_package.h"
#include "src/ssh/remote_command.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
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

std::string flash_space_note(const SshSession& session) {
  auto output = run_command_impl(session, "df -P -k /overlay 2>/dev/null || df -P -k /", true);
  if (!output || output->status != 0) return {};
  return disk_space_note(output->stdout_text);
}

std::string disk_space_note(std::string_view df_output) {
  auto lines = split_lines(df_output);
  if (lines.empty()) return {};
  // Filesystem, 1K-blocks, Used, Available, Capacity, Mounted on.
  auto words = split_words(lines.back());
  if (words.size() < 6) return {};
  auto size = parse_u64_decimal(words[1]), available = parse_u64_decimal(words[3]);
  std::string_view mount = words[5];
  auto path_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.';
  };
  if (!size || !available || mount.empty() || mount.front() != '/' || mount.size() > 64 ||
      !std::all_of(mount.begin(), mount.end(), path_char))
    return {};
  return " disk=" + std::string(mount) + " size_kb=" + std::to_string(*size) +
         " available_kb=" + std::to_string(*available);
}

}  // namespace vexa::desktop
