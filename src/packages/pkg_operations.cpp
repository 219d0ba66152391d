/*
 * Installs, removes and queries packages on the router over SSH, with the command worded for opkg
 * or apk. The calls that change something keep two failures apart: an error of the command run
 * itself is passed on as it is, and a non-zero exit status becomes a "pkg_..._failed" text with
 * the status and error output. The query turns a non-zero status into "not installed" instead. The
 * text parsers work on output alone and need no session.
 */
#include "src/packages/pkg_operations.h"

#include "src/ssh/remote_command.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {

bool status_says_installed(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    std::string lowered = lower_ascii(trim(line));
    if (lowered.rfind("status:", 0) != 0) continue;
    // Whole words are compared, after the seven bytes of "status:". "Status: install ok installed"
    // matches; "not-installed" is another word and does not.
    for (std::string_view word : split_words(std::string_view(lowered).substr(7))) {
      if (word == "installed") return true;
    }
  }
  return false;
}

bool list_installed_names(std::string_view output, std::string_view name) {
  // The blank ends the name, so a search for "kmod-tun" does not match a line that starts with
  // "kmod-tun-extra - ".
  const std::string prefix = std::string(name) + " ";
  for (std::string_view line : split_lines(output)) {
    if (line.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Result<void> pkg_install(const SshSession& session, PackageManager manager, const std::vector<std::string>& names) {
  // An empty list is a success without a command, since neither package manager is to be called
  // with no name.
  if (names.empty()) return {};
  std::string command = (manager == PackageManager::opkg ? "opkg install " : "apk add ") + join_texts(names, " ");
  auto output = run_command_impl(session, command, true);
  if (!output) return fail(output.error());
  if (output->status != 0) return fail("pkg_install_failed: " + status_and_stderr(*output, false));
  return {};
}

Result<void> pkg_install_local(const SshSession& session, PackageManager manager, std::string_view remote_path) {
  // The flags make the install go through when the same version is already there or another
  // package owns one of the files. With opkg, --force-maintainer also replaces existing
  // configuration files by the package's; with apk, --allow-untrusted accepts a package without a
  // trusted signature.
  std::string command = manager == PackageManager::opkg
                            ? "opkg install --force-reinstall --force-overwrite --force-maintainer "
                            : "apk add --allow-untrusted --force-overwrite --reinstall ";
  auto output = run_command_impl(session, command + shell_escape_single(remote_path), true);
  if (!output) return fail(output.error());
  if (output->status != 0) {
    return fail("pkg_install_failed: manager=" + std::string(package_manager_text(manager)) + " " +
                status_and_stderr(*output, false));
  }
  return {};
}

Result<void> pkg_remove(const SshSession& session, PackageManager manager, std::string_view name) {
  std::string command = (manager == PackageManager::opkg ? "opkg remove " : "apk del ") + std::string(name);
  auto output = run_command_impl(session, command, true);
  if (!output) return fail(output.error());
  if (output->status != 0) {
    return fail("pkg_remove_failed: manager=" + std::string(package_manager_text(manager)) + " " +
                status_and_stderr(*output, false));
  }
  return {};
}

Result<bool> pkg_is_installed(const SshSession& session, PackageManager manager, std::string_view name) {
  if (manager == PackageManager::apk) {
    auto output = run_command_impl(session, "apk info -e " + std::string(name), true);
    if (!output) return fail(output.error());
    // The exit status alone is the answer on apk; its output is not read.
    return output->status == 0;
  }
  auto status = run_command_impl(session, "opkg status " + std::string(name), true);
  if (!status) return fail(status.error());
  if (status->status != 0) return false;
  // The line feed keeps the last line of standard output from running into the first of standard
  // error, which could hide a "Status:" at a line's start.
  if (status_says_installed(status->stdout_text + "\n" + status->stderr_text)) return true;

  // A status text without the word "installed" is not yet a no; the list of installed packages
  // decides.
  auto listed = run_command_impl(session, "opkg list-installed " + std::string(name), true);
  if (!listed) return fail(listed.error());
  if (listed->status != 0) return false;
  return list_installed_names(listed->stdout_text, name);
}

std::vector<std::string> parse_architecture_list(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(text)) {
    auto words = split_words(line);
    // Takes the name from lines such as "arch all 1" and ignores the number after it; names keep
    // the order of the text, and repeated ones stay.
    if (words.size() >= 2 && words[0] == "arch") names.emplace_back(words[1]);
  }
  return names;
}

}  // namespace vexa::desktop::packages
