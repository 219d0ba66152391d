/*
 * Lists the files of the installed router package and takes a snapshot of their sizes, modes and
 * times. The package manager's listing is reduced to absolute paths, which then go into one remote
 * stat command. Paths and stat lines match by position, so two snapshots of the same path list can
 * be compared as text.
 */
#include "src/packages/package_files.h"

#include "src/packages/ipk_file.h"
#include "src/ssh/remote_command.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {
namespace {

constexpr std::string_view kSettingsFolder = "/etc/config/";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::vector<std::string> parse_package_file_list(std::string_view output) {
  std::vector<std::string> paths;
  bool apk_listing = false;
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    if (ends_with(line, " contains:")) {
      apk_listing = true;
      continue;
    }
    // Before an apk heading only absolute paths count, which drops the sentence that opkg prints
    // above its list. After the heading, paths come without the leading slash and get one below.
    if (line.empty() || (!apk_listing && line.front() != '/')) continue;
    std::string path = line.front() == '/' ? std::string(line) : "/" + std::string(line);
    // Checked after the slash is added, so apk's "etc/config/x" is left out just like opkg's
    // "/etc/config/x".
    if (path.rfind(kSettingsFolder, 0) == 0) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

Result<PackageFiles> installed_package_files(const SshSession& session, PackageManager manager) {
  const std::string name(kRouterPackageName);
  auto listed = run_command_impl(
      session, (manager == PackageManager::apk ? "apk info -L " : "opkg files ") + name, true);
  if (!listed) return fail(listed.error());
  if (listed->status != 0) return fail("package_files_list_failed: status=" + std::to_string(listed->status));
  // The byte limit is applied before the output is split, and the limit on the number of paths
  // after it.
  if (listed->stdout_text.size() > kPackageFilesBytesLimit) return fail("package_files_too_many");
  PackageFiles files;
  files.paths = parse_package_file_list(listed->stdout_text);
  if (files.paths.empty()) return fail("package_files_not_listed");
  if (files.paths.size() > kPackageFilesLimit) return fail("package_files_too_many");
  auto stats = package_file_stats(session, files.paths);
  if (!stats) return fail(stats.error());
  files.stats = std::move(*stats);
  return files;
}

Result<std::string> package_file_stats(const SshSession& session, const std::vector<std::string>& paths) {
  // lstat: a link the install made anew is a change too.
  std::string command = "for f in";
  for (const std::string& path : paths) command += " " + shell_escape_single(path);
  command +=
      "; do if [ -e \"$f\" ] || [ -L \"$f\" ]; then stat -c '%s %a %Y %Z' -- \"$f\" || exit 1; "
      "else echo missing; fi; done";
  auto output = run_command_impl(session, command, true);
  if (!output) return fail(output.error());
  // Each path yields one line, "missing" for an absent file, so a different count means that lines
  // and paths no longer correspond.
  if (output->status != 0 || split_lines(output->stdout_text).size() != paths.size())
    return fail("package_files_stat_failed: status=" + std::to_string(output->status));
  return std::move(output->stdout_text);
}

}  // namespace vexa::desktop::packages
