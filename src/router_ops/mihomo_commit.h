// A change of the router program's switches (mihomo.main) that a router script
// of the desktop makes, committed whole and alone: the lines it sets, and
// nothing anyone else has staged.
//
// uci reads a package's staged lines from /tmp/.uci by the package's name on
// every release, whatever save folder it is given (-t and -P only add one to
// the list it reads), so `uci commit mihomo` writes whatever a user staged and
// did not save (a LuCI edit not applied) into the file, and `uci revert` of an
// option, the way to undo a set whose commit failed, drops the user's own line
// with the script's. So the change is made under a name no one else stages: a
// folder of its own in RAM holds that name as a link to /etc/config/mihomo,
// and `uci -c FOLDER set NAME.main.OPTION=VALUE` reads the committed file
// through the link and stages its lines in /tmp/.uci/NAME, where only it reads
// them. `uci -c FOLDER commit NAME` then commits them as a commit of mihomo
// does: the file locked, read again while the lock is held, the new file
// written in FOLDER and renamed over the file the link names (older releases
// write it in place). For that rename the commit's folder lies in /etc/config
// itself, on the file system of the file it replaces, hidden, so that no one
// takes it for a package; it is made only when the lines change something.
// Only `-c` is used, which every release has.
//
// A change that fails (a read-only or full flash) leaves nothing staged: its
// lines and its folders go, whatever step failed, and the file stays as it
// was; a folder in /etc/config that a commit killed midway left is removed by
// a later commit once its owner's folder in RAM is gone. A set that changes
// nothing stages nothing, and its commit writes nothing.
//
// What such a script reads to decide what to commit (the switch as it was) is
// the file as committed too, read through a link of the same kind: `uci get`
// of mihomo shows the lines others staged over it, and a user's staged
// `enabled` taken for the switch would be committed as the script's own.
#pragma once

#include <string>

namespace vexa::desktop {

// The shell function `commit_mihomo mihomo.main.OPTION=VALUE...` (each
// argument one word): sets those options and commits them alone; exit status 0
// when they are in the file. An argument of another form fails it before
// anything is staged. Quiet: neither uci's messages nor the tools'. A router
// script that calls it defines it first.
std::string mihomo_commit_function();

// The shell function `committed_mihomo mihomo.main.OPTION`: prints the
// option's value as committed in /etc/config/mihomo, as `uci -q get` prints
// it, and fails where that fails (an option not set, no file). Quiet.
std::string mihomo_committed_function();

}  // namespace vexa::desktop
