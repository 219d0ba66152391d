// SettingsStore: the UCI section mihomo.main, read and written through the
// `uci` program, with six options sealed at rest. Other processes (the
// desktop program over SSH, the web interface, cron jobs) change the section
// at any time.
//
// Outside an operation every read runs `uci` anew. An operation's OpenView (the
// View below, opened by each service operation) reads the whole package
// once, with `uci -q show mihomo` at its first read, and answers every later
// read from that view, which its own writes keep current: a lifecycle action
// costs one `uci` start instead of dozens, every minute, on a router's slow
// CPU. Nothing is kept between operations, so each starts from a fresh read.
// Inside an operation an option is set only when its value changes (sealed
// options compared as plain text, so an unchanged secret keeps its sealed
// bytes) and the commit runs only when something was set: a health check in
// steady state writes nothing to flash.
//
// A read that fails (uci cannot run or fails while the package file exists,
// the caller went away, a reply uci would not print) is the error
// "settings_read_failed", never a missing option: acting on defaults read so
// would switch a running service off. Only an option that is truly absent
// (or empty, or sealed under another key) takes its default. SettingsReads
// (below) reads several options from one read of the package and keeps the
// first failure.
//
// Changes others staged with `uci set` and did not commit (a user at the
// shell, a script) are theirs: a read sees them as uci shows them, and this
// program never commits or reverts them. A request that changes nothing
// writes nothing: no commit, no revert.
//
// So that its commit takes only its own change, the program stages apart: a
// change's sets go to a save folder of its own under /var/run/mihomo-uci
// (`uci -P`, which on every uci release stages there, reads the shared
// /tmp/.uci under it, and commits nothing). No uci option commits one save
// folder alone on every release: `-t` came only in 2021, and where uci's
// library lists its save folder among those it reads (OpenWrt 23.05 on), a
// commit with it also bakes in everything staged in /tmp/.uci. So the commit
// moves the change's lines into /tmp/.uci and runs `uci commit mihomo`, and
// does so only while /tmp/.uci holds nothing else of mihomo, checked and
// appended under uci's own lock of that file; with others' changes staged it
// commits nothing and fails as "uci_staged_by_others". One commit runs at a
// time across the program's processes. Until its commit, a change is read by
// its own operation alone: no one else reads it as current, and no one
// else's commit publishes it. A change whose commit failed, whose write
// failed or whose operation ended without a commit is dropped (its failure
// is its caller's to report); one cut short by a kill is swept by the next
// commit, its lines taken back out of /tmp/.uci if they had got there. All
// of this is in RAM, as uci's staged changes are: at rest nothing is written.
//
// One logical change is one or more WriteUCI calls followed by one CommitUCI.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/settings_keys.h"

namespace vexa::router::service {

using platform::Context;

// A settings read that failed: the operation stops with this code.
inline constexpr const char* kSettingsReadFailed = "settings_read_failed";
// A commit refused because others have changes of mihomo staged, which
// uci's commit would publish with ours.
inline constexpr const char* kStagedByOthers = "uci_staged_by_others";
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
  ~SettingsStore() { EndChange(); }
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
  platform::Result<std::string> Read(const Context& ctx, const std::string& option, const std::string& def);
  // The plain token; when it does not decrypt, the stored text itself.
  platform::Result<std::string> ReadToken(const Context& ctx);
  // Stages the options in order (sensitive ones sealed) in this change's own
  // save folder, stopping at the first failure; commits nothing. A failure
  // drops the whole change. A value too long for one argument is
  // "uci_value_too_large" (its option as the detail), before anything runs.
  platform::Status WriteUCI(const Context& ctx, const Pairs& pairs);
  // Commits this thread's change, and nothing else: nothing runs when it has
  // staged nothing. "uci_staged_by_others" when others' changes of mihomo are
  // staged; otherwise the commit's own outcome. Failed, the change is dropped.
  platform::Status CommitUCI(const Context& ctx);
  // The open operation reads the package again at its next read: for an
  // operation that has waited while other processes may have changed it.
  void Refresh();
  platform::Status ClearPlanFields(const Context& ctx);
  // The options of the list and their plain values, a missing one empty. A
  // read that fails fails the snapshot: restoring one that holds defaults
  // would erase the options it could not read.
  platform::Result<Pairs> SnapshotLoginState(const Context& ctx);
  platform::Status RestoreLoginState(const Context& ctx, const Pairs& pairs);
  platform::Result<Pairs> SnapshotPlanState(const Context& ctx);
  platform::Status RestorePlanState(const Context& ctx, const Pairs& pairs);
  // The account migration a login began marked ended, and committed.
  platform::Status ClearAccountMigrationPending(const Context& ctx);
  // Seals the sensitive options that another tool stored in plain text.
  void MigrateSensitiveUCI(const Context& ctx);
  CredentialState ReadCredentialState(const Context& ctx);

 private:
  // The open operation of this store on this thread, or null.
  View* OpenView();
  // Reads the package into the view unless it is already there; a failure
  // leaves it unread (the next read tries again).
  platform::Status Load(const Context& ctx, View& op);
  // The option from the OpenView (an operation's, or one made for this read):
  // its text as `uci -q get mihomo.main.OPTION` prints it, or nothing when
  // the option is missing.
  platform::Result<std::optional<std::string>> Stored(const Context& ctx, const std::string& option);
  platform::Result<std::optional<std::string>> StoredIn(const Context& ctx, View& op, const std::string& option);
  // The option as `uci -q get mihomo.main.OPTION` gives it.
  platform::CommandResult GetOption(const Context& ctx, const std::string& option);
  // uci's first arguments for this thread: quiet, and the change's own save
  // folder when it has one (its sets are read over everyone's).
  std::vector<std::string> UCIArgs(std::initializer_list<std::string> args);
  // This thread's change of this store: its save folder, made at its first
  // set; dropped (folder and all) when it ends, committed or not.
  platform::Status BeginChange();
  void EndChange();
  // The change's lines moved into /tmp/.uci and committed there, while
  // nothing else of mihomo is staged.
  platform::Status CommitChange(const Context& ctx);
  // Whether setting `option` to `plain` (sealed under `token`) would change nothing.
  bool Unchanged(View& op, const std::string& option, const std::string& plain, const std::string& token);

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
  std::string Token();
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
std::string UnixNowText(platform::Clock& clock);

}  // namespace vexa::router::service
