// UciChange: a change of one of the router's packages that are not the
// program's own (dhcp for the DNS takeover, firewall for its include)
// made as the program changes its settings: its lines staged in a workspace
// of its own (uci_workspace.h) and committed alone under uci's lock of the
// package's file (settings_commit.h).
//
// What others staged in the package and did not commit (a web interface
// edit not yet applied, a user's `uci set` at the shell) is theirs: the
// change reads the package as committed with its own lines over it, commits
// only its own lines, and never reverts anything. One that is dropped
// uncommitted (a step that failed, its object gone, its process killed)
// leaves nothing anywhere: its workspace goes, or the next one made sweeps it.
//
// uci names an anonymous section after its content, and a line staged
// against that name is skipped at the commit when someone committed a
// change of the section in between: a change says what the package must
// hold once committed, and a commit that would leave it otherwise writes
// nothing and fails (kSettingsChangeDropped); the change is then made again
// from a fresh read (Retried).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/uci_show.h"
#include "router/internal/service/uci_workspace.h"

namespace vexa::router::service {

class UciChange {
 public:
  // A change of /etc/config/PACKAGE; `runner` runs uci and `clock` paces the
  // wait for the file's lock, neither owned.
  static platform::Result<UciChange> Open(platform::Runner& runner, platform::Clock& clock, std::string_view package);

  // uci's `command` on `entry` of the package, named after the package as
  // uci names it ("@dnsmasq[0].server=VALUE", "cfg0a1b2c.path"): "set",
  // "delete", "add_list". The run's failure with uci's own text.
  platform::Status Stage(const platform::Context& ctx, const std::string& command, const std::string& entry);
  // `uci add PACKAGE TYPE`: the new section's name as uci prints it.
  platform::CommandResult AddSection(const platform::Context& ctx, const std::string& type);
  // The package as committed with this change over it: `uci export` (whose
  // package line names the workspace's package) and `uci show` (whose names
  // begin with the package's own name, as `uci show PACKAGE` gives them).
  platform::Result<std::string> Export(const platform::Context& ctx);
  platform::Result<std::vector<UciShowEntry>> Show(const platform::Context& ctx);
  // Whether the package's sections, as the commit would leave them, hold the change.
  using Holds = std::function<bool(const std::vector<UciSection>&)>;
  // Commits what was staged, once: nothing runs when nothing was, and
  // nothing is written when it changes nothing. Where `holds` is given,
  // nothing is written either when the package would not hold the change
  // (or its text is not in uci's form): kSettingsChangeDropped. With
  // `as_exported`, likewise when the file is no longer the one the last
  // Export read: uci keeps a section's name when someone commits a change
  // of a list's values alone, so lines that add back options with the
  // values read before would undo that change. What it staged goes with
  // the object, committed or not.
  platform::Status Commit(const platform::Context& ctx, const Holds& holds = {}, bool as_exported = false);

  // For tests: the bound of each uci run.
  void set_uci_limit(std::chrono::milliseconds limit) { uci_limit_ = limit; }

 private:
  UciChange(platform::Runner& runner, platform::Clock& clock, std::string package, UciWorkspace ws)
      : runner_(&runner), clock_(&clock), package_(std::move(package)), ws_(std::move(ws)) {}
  platform::CommandResult RunUci(const platform::Context& ctx, std::initializer_list<std::string> args);

  platform::Runner* runner_;
  platform::Clock* clock_;
  std::string package_;
  UciWorkspace ws_;
  std::chrono::milliseconds uci_limit_ = kUciRunLimit;
  // The file's text as the last Export found it, read before uci read it.
  std::optional<std::string> exported_from_;
};

// Runs `attempt` (a change read, staged and committed) once more where its
// commit failed with kSettingsChangeDropped: the second reads the package
// as it is now. The last attempt's outcome.
platform::Status Retried(const std::function<platform::Status()>& attempt);

}  // namespace vexa::router::service
