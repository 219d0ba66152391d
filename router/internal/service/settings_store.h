// SettingsStore: the UCI section mihomo.main, read and written through the
// `uci` program, with six options sealed at rest. Other processes (the
// desktop program over SSH, the web interface, cron jobs) change the section
// at any time.
//
// Outside an operation every read runs `uci` anew. An operation (the
// Operation below, opened by each service operation) reads the whole package
// once, with `uci -q show mihomo` at its first read, and answers every later
// read from that view, which its own writes keep current: a lifecycle action
// costs one `uci` start instead of dozens, every minute, on a router's slow
// CPU. Nothing is kept between operations, so each starts from a fresh read.
// Inside an operation an option is set only when its value changes (sealed
// options compared as plain text, so an unchanged secret keeps its sealed
// bytes) and the commit runs only when something was set: a health check in
// steady state writes nothing to flash.
//
// One logical change is one or more writeUCI calls followed by one commitUCI.
#pragma once

#include <map>
#include <string>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/settings_keys.h"

namespace vexa::router::service {

using platform::Context;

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

  // One operation's view of the package, for as long as the object lives, on
  // the thread that made it. An operation opened while another one of the
  // same store is open on the thread (a lifecycle action calling another)
  // shares the outer one's view. The package is read at the first read or
  // write, not before.
  class Operation {
   public:
    explicit Operation(SettingsStore& store);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    // Whether this one shares an outer operation's view.
    bool shared() const { return shared_; }

   private:
    friend class SettingsStore;
    struct Stored {
      std::string text;    // as `uci get` prints it: sealed values sealed, list values joined by blanks
      bool single = true;  // one value, not a list
    };
    SettingsStore* store_;
    Operation* outer_;  // the view this one stands in front of, of another store; or null
    bool shared_ = false;
    bool loaded_ = false;
    bool section_ = false;  // mihomo.main exists
    std::map<std::string, Stored> options_;
    bool unsaved_ = false;  // something set since the last commit
  };

  // Reads never fail: a failed run, an empty value or one that does not
  // decrypt gives `def`.
  std::string readUCI(const Context& ctx, const std::string& option, const std::string& def);
  // The plain token; when it does not decrypt, the stored text itself.
  std::string readUCIToken(const Context& ctx);
  // Sets the options in order (sensitive ones sealed), stopping at the first
  // failure; commits nothing.
  platform::Status writeUCI(const Context& ctx, const Pairs& pairs);
  platform::Status commitUCI(const Context& ctx);
  // The open operation reads the package again at its next read: for an
  // operation that has waited while other processes may have changed it.
  void refresh();
  platform::Status clearPlanFields(const Context& ctx);
  Pairs snapshotLoginState(const Context& ctx);
  platform::Status restoreLoginState(const Context& ctx, const Pairs& pairs);
  Pairs snapshotPlanState(const Context& ctx);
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
  Operation* view();
  // Reads the package into the view unless it is already there; false when
  // `uci -q show mihomo` fails (the next read tries again).
  bool load(const Context& ctx, Operation& op);
  // The option as `uci -q get mihomo.main.OPTION` gives it.
  platform::CommandResult getOption(const Context& ctx, const std::string& option);
  // Whether setting `option` to `plain` (sealed under `token`) would change nothing.
  bool unchanged(Operation& op, const std::string& option, const std::string& plain, const std::string& token);

  platform::Runner& runner_;
};

// The clock's time as decimal Unix seconds, as the settings keep times.
std::string unixNowText(platform::Clock& clock);

}  // namespace vexa::router::service
