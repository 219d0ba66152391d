// pkg_update with GL.iNet's mirror retry. GL.iNet firmware names its own feed
// host in /etc/opkg; where that host cannot be reached, the same feeds are
// served by a mirror. The retry edits the feed files in place for one update
// and puts every edited file back from its backup afterwards, so the router's
// feed configuration is byte for byte what it was, whatever the outcome.
#include "src/build_settings.h"
#include "src/packages/pkg_operations.h"
#include "src/ssh/remote_command.h"
#include "src/text/shell_quote.h"
#include "src/text/text_words.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {
namespace {

constexpr std::string_view kBackupSuffix = ".vexabak";
// Where the feed search looks; what it prints is a file in there.
constexpr std::string_view kFeedFolder = "/etc/opkg/";

// Whether `path` names something inside `folder` (which ends in '/'): it
// begins with the folder and no component of the rest is "..".
bool path_under(std::string_view path, std::string_view folder) {
  if (path.size() <= folder.size() || path.substr(0, folder.size()) != folder) return false;
  std::string_view rest = path.substr(folder.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  return true;
}

struct FeedFile {
  std::string path;
  std::string backup;
};

// The global host as a sed pattern: every dot matched literally.
std::string escaped_host(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

std::string switch_command(const FeedFile& feed) {
  return "cp " + shell_escape_single(feed.path) + " " + shell_escape_single(feed.backup) + " && sed -i 's#" +
         escaped_host(build_settings::kGlinetFeedHost) + "#" + build_settings::kGlinetMirrorFeedHost + "#g' " +
         shell_escape_single(feed.path);
}

std::string restore_command(const FeedFile& feed) {
  return "if [ -f " + shell_escape_single(feed.backup) + " ]; then mv " + shell_escape_single(feed.backup) + " " +
         shell_escape_single(feed.path) + "; fi";
}

// After a switch that did not succeed: the copy or the edit failed, or the
// command's fate is unknown. A file that no longer names the global host was
// edited, so its backup is a whole copy and goes back; otherwise the file is
// untouched and the (possibly partial) backup is dropped.
std::string undo_switch_command(const FeedFile& feed) {
  std::string backup = shell_escape_single(feed.backup);
  return "if [ -f " + backup + " ]; then if grep -qF '" + std::string(build_settings::kGlinetFeedHost) + "' " +
         shell_escape_single(feed.path) + "; then rm -f " + backup + "; else mv " + backup + " " +
         shell_escape_single(feed.path) + "; fi; fi";
}

// The mirror retry after a failed opkg update; an error text is the fallback
// error that the caller reports beside the first failure.
Result<void> retry_through_mirror(const SshSession& session, const std::vector<FeedFile>& feeds) {
  std::optional<std::string> switch_error;
  std::vector<const FeedFile*> switched;
  for (const FeedFile& feed : feeds) {
    auto output = run_command_impl(session, switch_command(feed), true);
    if (output && output->status == 0) {
      switched.push_back(&feed);
      continue;
    }
    switch_error =
        output ? "glinet_feed_switch_failed: file=" + feed.path + " " + status_and_stderr(*output, true)
               : output.error();
    (void)run_command_impl(session, undo_switch_command(feed), true);
    break;
  }

  std::optional<Result<CommandOutput>> retry;
  if (!switch_error) retry = run_command_impl(session, "opkg update", true);

  // Every switched file goes back, even after one of them could not.
  std::optional<std::string> restore_error;
  for (const FeedFile* feed : switched) {
    auto output = run_command_impl(session, restore_command(*feed), true);
    if (output && output->status == 0) continue;
    if (!restore_error) {
      restore_error =
          output ? "glinet_feed_restore_failed: file=" + feed->path + " " + status_and_stderr(*output, true)
                 : output.error();
    }
  }

  if (restore_error) return fail(*restore_error);
  if (switch_error) return fail(*switch_error);
  if (!*retry) return fail(retry->error());
  if ((*retry)->status != 0) return fail("glinet_cn_retry_failed: " + status_and_stderr(**retry, true));
  return {};
}

}  // namespace

std::vector<std::string> glinet_feed_files(std::string_view search_output) {
  std::vector<std::string> paths;
  for (std::string_view line : split_lines(search_output)) {
    std::string_view path = trim(line);
    if (path_under(path, kFeedFolder)) paths.emplace_back(path);
  }
  return paths;
}

Result<void> pkg_update(const SshSession& session, PackageManager manager) {
  bool opkg = manager == PackageManager::opkg;
  auto first = run_command_impl(session, opkg ? "opkg update" : "apk update", true);
  if (!first) return fail(first.error());
  if (first->status == 0) return {};
  std::string first_failure = "pkg_update_failed: " + status_and_stderr(*first, false);
  if (!opkg) return fail(first_failure);

  auto with_fallback = [&](const std::string& fallback) {
    return fail("pkg_update_failed: " + status_and_stderr(*first, true) + " fallback=" + fallback);
  };
  auto search = run_command_impl(
      session, "grep -rl '" + std::string(build_settings::kGlinetFeedHost) + "' /etc/opkg 2>/dev/null || true", true);
  if (!search) return with_fallback(search.error());
  std::vector<FeedFile> feeds;
  for (std::string& path : glinet_feed_files(search->stdout_text))
    feeds.push_back({path, path + std::string(kBackupSuffix)});
  if (feeds.empty()) return fail(first_failure);

  auto retried = retry_through_mirror(session, feeds);
  if (!retried) return with_fallback(retried.error());
  return {};
}

}  // namespace vexa::desktop::packages
