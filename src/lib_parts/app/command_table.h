// The command channel's native end: a table of named commands, each taking the
// call's JSON argument object and the application handle and answering a JSON
// value or an error text, and the dispatcher that runs them off the server's
// thread. Ordinary commands run on the command pool; a blocking command (the
// deploy) runs on the blocking pool, and an exception escaping it fails the
// call with "<name>_join_failed: <what>". Only one deploy, flash or upgrade runs
// at a time: a second one is refused while the first is running.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/application_handle.h"
#include "src/result.h"

namespace vexa::deploy::app {

using CommandValue = Result<nlohmann::json>;
using CommandHandler = std::function<CommandValue(const nlohmann::json& args, ApplicationHandle& app)>;

struct Command {
  CommandHandler handler;
  bool blocking = false;
};

class CommandTable {
 public:
  void add(std::string name, CommandHandler handler);
  void add_blocking(std::string name, CommandHandler handler);

  // Exact, case-sensitive match; null for an unknown name.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The long router runs of which only one may run at a time.
bool is_exclusive_run(std::string_view name);
inline constexpr std::string_view kRunInProgress = "operation_in_progress";

class WorkerPool;

class CommandDispatcher {
 public:
  using Done = std::function<void(CommandValue)>;

  CommandDispatcher(const CommandTable& table, ApplicationHandle& app, WorkerPool& commands, WorkerPool& blocking)
      : table_(table), app_(app), commands_(commands), blocking_(blocking) {}

  // False for a name the table does not know: the call is not handled.
  // Otherwise `done` is called exactly once, on a pool thread, after the
  // handler returned.
  bool dispatch(const std::string& name, nlohmann::json args, Done done);

 private:
  const CommandTable& table_;
  ApplicationHandle& app_;
  WorkerPool& commands_;
  WorkerPool& blocking_;
  std::atomic<bool> run_active_{false};
};

}  // namespace vexa::deploy::app
