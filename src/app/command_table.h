// The command channel's native end: a table of named commands, each taking the
// call's JSON argument object and the application handle and answering the JSON
// text of its value or an error text, and the dispatcher that runs them off the
// server's thread. Ordinary commands run on the command pool; a blocking command (the
// deploy) runs on the blocking pool, and an exception escaping it fails the
// call with "<name>_join_failed: <what>". The rows of the long router runs (the
// deploy, the flash, the upgrade) mark them as runs that exclude each other: a
// second one is refused while the first is running. A page loaded while such a
// run goes on (a reload) can ask for it and follow it to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/local/application_handle.h"
#include "src/result.h"

namespace vexa::desktop::app {

// An answer's JSON text exactly as the record writer made it: the page receives
// the record's keys in the writer's order, which a JSON tree would sort.
struct JsonAnswer {
  std::string text;
  bool operator==(const JsonAnswer&) const = default;
};

using CommandValue = Result<JsonAnswer>;
using CommandHandler = std::function<CommandValue(const nlohmann::json& args, ApplicationHandle& app)>;

struct Command {
  CommandHandler handler;
  bool blocking = false;   // runs on the blocking pool
  bool exclusive = false;  // a run that excludes the others: refused while one runs
};

class CommandTable {
 public:
  // An ordinary command.
  void add(std::string name, CommandHandler handler);
  // A run that excludes the others; the blocking one runs on the blocking pool.
  void add_run(std::string name, CommandHandler handler);
  void add_blocking_run(std::string name, CommandHandler handler);
  // A row as another table holds it.
  void add(std::string name, Command command);

  // Exact, case-sensitive match; null for an unknown name.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

inline constexpr std::string_view kRunInProgress = "operation_in_progress";

// The deploy, flash or upgrade going on: its number (counted from 1 per
// program), command, the router it works on, and the number of the last event
// published before it began (its own events are numbered above it).
struct RunningOperation {
  std::uint64_t id = 0;
  std::string command;
  std::string host;
  std::uint64_t events_before = 0;
};

class EventHub;
class WorkerPool;

class CommandDispatcher {
 public:
  using Done = std::function<void(CommandValue)>;

  // `events`: where the commands' events are published, to number a run's
  // first event; without it, runs count from 0.
  CommandDispatcher(const CommandTable& table, ApplicationHandle& app, WorkerPool& commands, WorkerPool& blocking,
                    const EventHub* events = nullptr)
      : table_(table), app_(app), commands_(commands), blocking_(blocking), events_(events) {}

  // False for a name the table does not know: the call is not handled.
  // Otherwise `done` is called exactly once, on a pool thread, after the
  // handler returned.
  bool dispatch(const std::string& name, nlohmann::json args, Done done);

  // The run going on now, if any.
  std::optional<RunningOperation> running() const;
  // Calls `done` with the answer of run `id`: when the run ends, or at once
  // when it is the last run and has ended. False for any other number.
  bool follow(std::uint64_t id, Done done);

 private:
  void run_ended(const CommandValue& value);

  const CommandTable& table_;
  ApplicationHandle& app_;
  WorkerPool& commands_;
  WorkerPool& blocking_;
  const EventHub* events_;

  mutable std::mutex run_mu_;
  std::optional<RunningOperation> run_;  // the last run started
  bool run_active_ = false;
  std::optional<CommandValue> run_answer_;  // the last run's answer, once it ended
  std::vector<Done> followers_;
};

}  // namespace vexa::desktop::app
