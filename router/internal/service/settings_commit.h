// The commit of one change of the program to a package's file (its settings,
// /etc/config/mihomo; dhcp and firewall, uci_change.h): the change's lines,
// and nothing anyone else has staged, put in place whole.
//
// uci's own commit locks the package's file itself (an exclusive flock of
// /etc/config/mihomo, its readers take a shared one), writes the new file
// beside it (".mihomo.uci-XXXXXX") and renames it over. This commit does the
// same under the same lock: it reads the file as committed, copies it into
// the change's workspace (uci_workspace.h), lets `uci commit` apply the
// change's staged lines to that copy, writes the result beside the settings
// file (".mihomo.tmp-XXXXXX", a name uci passes over as it does its own) and
// renames it over. So:
// - others' staged changes (/tmp/.uci/mihomo) are neither published nor
//   reverted, and a commit by uci or by another of the program's processes
//   waits for this one, or this one for it;
// - a reader sees the old file or the new, whenever the writer is killed:
//   before the rename nothing of the change is anywhere but its workspace and
//   a temporary file, which the next commit sweeps;
// - a lock taken on a file that another commit had just replaced is taken
//   again on the file now there, and the file is renamed over only while it
//   is still the one read.
//
// A uci commit that opened the file while this one held the lock waits for
// it, then reads the file it opened, the one from before this commit's
// rename, and would write it back over this change: uci's commit never looks
// again at which file the path names. So before its rename this commit asks
// who holds the file it locked open to write (platform/file_holders.h): any
// such commit goes first, this one letting go of the lock, writing nothing,
// and trying again once they are done, over the file they left. One that
// opened the file between that look and the rename is found by a second
// look, after it: once it is done, the next try finds this change in the
// file, or commits it again over what that commit left. Nothing of this is
// written in place, so whatever a waiting commit reads, the old file or the
// new, is whole, wherever this one is killed or the disk fills. A commit
// that answered ok has its change in the file it left, and a uci commit that
// waited has its own: neither is lost to the other. A waiting commit takes
// the lock the moment it is let go, so these waits end with the lock's
// (kSettingsLockWait): a process that keeps the file open to write past it
// is no commit, and this one is put in place beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/file_holders.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/uci_workspace.h"

namespace vexa::router::service {

// A commit that cannot take the settings file's lock in time.
inline constexpr const char* kSettingsLockBusy = "settings_lock_busy";
// A commit whose change would leave the file without what it was to put
// there: uci skips a staged line whose section it no longer finds, and the
// name uci gives an anonymous section ("cfg0a1b2c", what a change of
// "@dnsmasq[0]" is staged against) follows the section's content, so a line
// staged before someone else committed a change of that section is skipped.
inline constexpr const char* kSettingsChangeDropped = "settings_change_dropped";
// How long a commit waits for the lock, and for the commits it lets go
// first, on its clock: uci's commits and the program's hold it for one
// file's write.
inline constexpr std::chrono::seconds kSettingsLockWait{10};
// A settings file past this is no settings file.
inline constexpr size_t kMaxSettingsFile = size_t{16} << 20;

// The steps of a commit, for tests that end a writer at each: the file
// locked, copied, the change applied to the copy, the new file written,
// found held by no other commit, and renamed into place; the lock let go for
// commits that opened the file before the rename.
enum class CommitStep { kLocked, kCopied, kApplied, kWritten, kChecked, kRenamed, kYielded };

class SettingsCommit {
 public:
  // `uci_limit` bounds each uci run; `observe`, called after each step, may
  // be empty. None is owned.
  SettingsCommit(platform::Runner& runner, platform::Clock& clock, std::string settings_file,
                 std::chrono::milliseconds uci_limit, const std::function<void(CommitStep)>& observe)
      : runner_(runner),
        clock_(clock),
        settings_file_(std::move(settings_file)),
        uci_limit_(uci_limit),
        observe_(observe) {}

  // Whether the file's text as a commit would leave it (what uci wrote in
  // the copy, or the file as found where the lines change nothing) holds
  // the change; `committed` is the file's text the lines were applied to.
  using Check = std::function<bool(std::string_view committed, std::string_view text)>;

  // Commits `ws`'s staged lines. Nothing is written when they change nothing,
  // or when there are none (uci stages none for a set that changes nothing).
  // Where `holds` is given and says no, nothing is written either: the
  // commit fails with kSettingsChangeDropped.
  platform::Status Run(const platform::Context& ctx, const UciWorkspace& ws, const Check& holds = {}) const;

 private:
  // How one try on the locked file ended: done; nothing written, the file
  // replaced meanwhile by someone who did not wait for the lock; nothing
  // written, or the change put in place, with commits that hold the old
  // file to write it (`writers`) to go first.
  struct Try {
    enum { kDone, kReplaced, kYield } outcome = kDone;
    std::vector<platform::FileHolder> writers;
    platform::HeldFile file;  // the one they hold
  };
  // Unless `yield` is false, commits of others found holding the file to
  // write go first.
  platform::Result<Try> TryOnce(const platform::Context& ctx, const UciWorkspace& ws, int fd,
                                const std::string& path, bool yield, const Check& holds) const;
  // Waits, bounded by `ctx` and the clock's `deadline`, until none of the
  // writers a try yielded to holds the file.
  void WaitFor(const platform::Context& ctx, platform::Clock::WallTime deadline, const Try& yielded) const;
  // The committed text with the workspace's lines applied, by uci in its copy.
  platform::Result<std::string> Applied(const platform::Context& ctx, const UciWorkspace& ws,
                                        const std::string& committed) const;
  void Observe(CommitStep step) const {
    if (observe_) observe_(step);
  }

  platform::Runner& runner_;
  platform::Clock& clock_;
  const std::string settings_file_;
  const std::chrono::milliseconds uci_limit_;
  const std::function<void(CommitStep)>& observe_;
};

}  // namespace vexa::router::service
