// SettingsStore: the UCI section mihomo.main, read and written through the
// `uci` program, with six options sealed at rest. Other processes (the
// desktop program over SSH, the web interface, cron jobs) change the section
// at any time.
//
// Outside an operation every read runs `uci` anew. An operation's view (the
// View below, opened by each service operation) reads the whole package
// once, with `uci -q show mihomo` at its first read, and answers every later
// read from that view, which its own writes keep current: a lifecycle action
// costs one `uci` start instead of dozens, every minute, on a router's slow
// CPU. Nothing is kept between operations, so each starts from a fresh read.
// Inside an operation an option is set only when its value changes (sealed
// options compared as plain text, so an unchanged secret keeps its sealed
// bytes) and the commit runs only when something was set or uci holds
// changes of the package not yet committed: a health check in steady state
// writes nothing to flash.
//
// A read that fails (uci cannot run or fails while the package file exists,
// the caller went away, a reply uci would not print) is the error
// "settings_read_failed", never a missing option: acting on defaults read so
// would switch a running service off. Only an option that is truly absent
// (or empty, or sealed under another key) takes its default. SettingsReads
// (below) reads several options from one read of the package and keeps the
// first failure.
//
// Changes staged in uci and never committed (a writer killed between its
// sets and its commit, a commit that failed, a tool that set and did not
// commit) would be read as current by everyone and lost at the next reboot.
// The first read of an operation settles them: a half-made change of this
// program's own (its writer gone) is taken back, anything else staged is
// committed. A writer of this program marks its change in RAM (a locked file
// under /var/lock, listing the options it stages) from its first set to its
// commit, so a change still being made is left alone. Settling looks at
// uci's staged changes, a file in RAM: at rest nothing is written.
//
// One logical change is one or more writeUCI calls followed by one commitUCI.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/settings_keys.h"

namespace vexa::router::service {

using platform::Context;

// A settings read that failed: the operation stops with this code.
inline constexpr const char* kSettingsReadFailed = "settings_read_failed";
// A value longer than one program argument may be: uci cannot be started
// with it, and a value that size has no place in the router's settings file.
inline constexpr const char* kSettingsValueTooLarge = "uci_value_too_large";

// The account's stored credentials: "present" (both decrypt), "absent" (the
// section holds neither) or "unavailable" (anything else).
struct CredentialState {
  std::string email;
  std::string token;
  std::string state;
};

class SettingsStore {
 public:
  // `runner` runs uci; not owned.
  explicit SettingsStore(platform::Runner& runner) : runner_(runner) {}
  ~SettingsStore() { endChange(false); }
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // One operation's view of the package, for as long as the object lives, on
  // the thread that made it. An operation opened while another one of the
  // same store is open on the thread (a lifecycle action calling another)
  // shares the outer one's view. The package is read at the first read or
  // write, not before.
  class View {
   public:
    explicit View(SettingsStore& store);
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    // Whether this one shares an outer operation's view.
    bool shared() const { return shared_; }

   private:
    friend class SettingsStore;
    struct Detached {};
    // A view for one read outside any operation: not open on the thread.
    View(SettingsStore& store, Detached);
    bool detached_ = false;
    struct Stored {
      std::string text;    // as `uci get` prints it: sealed values sealed, list values joined by blanks
      bool single = true;  // one value, not a list
    };
    SettingsStore* store_;
    View* outer_;  // the view this one stands in front of, of another store; or null
    bool shared_ = false;
    bool loaded_ = false;
    bool section_ = false;  // mihomo.main exists
    std::map<std::string, Stored> options_;
    bool unsaved_ = false;  // something set since the last commit
  };

  // The option's value, sealed ones opened; `def` when it is missing, empty
  // or does not decrypt. A read that fails is "settings_read_failed".
  platform::Result<std::string> read(const Context& ctx, const std::string& option, const std::string& def);
  // The plain token; when it does not decrypt, the stored text itself.
  platform::Result<std::string> readToken(const Context& ctx);
  // Sets the options in order (sensitive ones sealed), stopping at the first
  // failure; commits nothing. A value too long for one argument is
  // "uci_value_too_large" (its option as the detail), before anything runs.
  platform::Status writeUCI(const Context& ctx, const Pairs& pairs);
  // Commits the package; within an operation only when something was set,
  // or settling what uci holds staged of the package (see above).
  platform::Status commitUCI(const Context& ctx);
  // The open operation reads the package again at its next read: for an
  // operation that has waited while other processes may have changed it.
  void refresh();
  platform::Status clearPlanFields(const Context& ctx);
  // The options of the list and their plain values, a missing one empty. A
  // read that fails fails the snapshot: restoring one that holds defaults
  // would erase the options it could not read.
  platform::Result<Pairs> snapshotLoginState(const Context& ctx);
  platform::Status restoreLoginState(const Context& ctx, const Pairs& pairs);
  platform::Result<Pairs> snapshotPlanState(const Context& ctx);
  platform::Status restorePlanState(const Context& ctx, const Pairs& pairs);
  // The account migration a login began marked ended, and committed.
  platform::Status clearAccountMigrationPending(const Context& ctx);
  // Seals the sensitive options that another tool stored in plain text.
  void migrateSensitiveUCI(const Context& ctx);
  CredentialState readCredentialState(const Context& ctx);
  // Whether the kernel process runs: a live process named mihomo, matched
  // as pidof matches it (its command name, or its first argument's last
  // part), read from /proc.
  bool serviceRunning(const Context& ctx);

 private:
  // The open operation of this store on this thread, or null.
  View* view();
  // Settles what is staged, then reads the package into the view unless it
  // is already there; a failure leaves it unread (the next read tries again).
  platform::Status load(const Context& ctx, View& op);
  // Takes back a half-made change of a writer of this program that is gone,
  // then commits what else is staged; nothing while a writer of this
  // program is between its first set and its commit, or nothing is staged.
  // The commit's outcome.
  platform::Status settleStagedChanges(const Context& ctx);
  // The option from the view (an operation's, or one made for this read):
  // its text as `uci -q get mihomo.main.OPTION` prints it, or nothing when
  // the option is missing.
  platform::Result<std::optional<std::string>> stored(const Context& ctx, const std::string& option);
  platform::Result<std::optional<std::string>> storedIn(const Context& ctx, View& op, const std::string& option);
  // The option as `uci -q get mihomo.main.OPTION` gives it.
  platform::CommandResult getOption(const Context& ctx, const std::string& option);
  // The marks of this thread's change in progress: begun at its first set,
  // ended by its commit (or, left for settling, by a failure).
  void markChange(const std::string& option);
  void endChange(bool committed);
  // Whether setting `option` to `plain` (sealed under `token`) would change nothing.
  bool unchanged(View& op, const std::string& option, const std::string& plain, const std::string& token);

  platform::Runner& runner_;
};

// Several options read for one step: from one read of the package (the open
// operation's view, or a view of its own while this object lives), the first
// failure kept. After a failure every read gives its default and runs
// nothing; the caller checks `ok` (or `status`) once, before it acts on any
// of them.
class SettingsReads {
 public:
  SettingsReads(SettingsStore& store, const Context& ctx) : store_(store), ctx_(ctx), view_(store) {}
  // The option's value as SettingsStore::read gives it.
  std::string operator()(const std::string& option, const std::string& def);
  std::string token();
  bool ok() const { return !failed_; }
  // The first failure ("settings_read_failed", its cause as the detail).
  platform::Status status() const;

 private:
  SettingsStore& store_;
  const Context& ctx_;
  SettingsStore::View view_;
  std::optional<platform::Error> failed_;
};

// The clock's time as decimal Unix seconds, as the settings keep times.
std::string unixNowText(platform::Clock& clock);

}  // namespace vexa::router::service
