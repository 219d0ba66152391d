#include "src/app/command_table.h"

#include <exception>
#include <memory>

#include "src/app/event_hub.h"
#include "src/app/worker_pool.h"

namespace vexa::desktop::app {

void CommandTable::add(std::string name, CommandHandler handler) {
  add(std::move(name), Command{std::move(handler), false, false});
}

void CommandTable::add_run(std::string name, CommandHandler handler) {
  add(std::move(name), Command{std::move(handler), false, true});
}

void CommandTable::add_blocking_run(std::string name, CommandHandler handler) {
  add(std::move(name), Command{std::move(handler), true, true});
}

void CommandTable::add(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

bool CommandDispatcher::dispatch(const std::string& name, nlohmann::json args, Done done) {
  const Command* command = table_.find(name);
  if (!command) return false;

  bool exclusive = command->exclusive;
  if (exclusive) {
    std::unique_lock lock(run_mu_);
    if (run_active_) {
      lock.unlock();
      // Answered from a pool thread all the same, like every other call.
      commands_.post([done = std::move(done)] { done(fail(std::string(kRunInProgress))); });
      return true;
    }
    run_active_ = true;
    const nlohmann::json* host = args.is_object() && args.contains("host") ? &args["host"] : nullptr;
    run_ = RunningOperation{run_ ? run_->id + 1 : 1, name, host && host->is_string() ? host->get<std::string>() : "",
                            events_ ? events_->last_seq() : 0};
    run_answer_.reset();
    followers_.clear();
  }

  auto job = [this, command, name, exclusive, args = std::move(args), done = std::move(done)]() mutable {
    CommandValue value = fail("");
    try {
      value = command->handler(args, app_);
    } catch (const std::exception& e) {
      value = fail(name + (command->blocking ? "_join_failed: " : "_failed: ") + e.what());
    } catch (...) {
      value = fail(name + (command->blocking ? "_join_failed: " : "_failed: ") + "unknown failure");
    }
    if (exclusive) run_ended(value);
    done(std::move(value));
  };
  (command->blocking ? blocking_ : commands_).post(std::move(job));
  return true;
}

void CommandDispatcher::run_ended(const CommandValue& value) {
  std::vector<Done> followers;
  {
    std::lock_guard lock(run_mu_);
    run_active_ = false;
    run_answer_ = value;
    followers.swap(followers_);
  }
  for (Done& follower : followers) follower(value);
}

std::optional<RunningOperation> CommandDispatcher::running() const {
  std::lock_guard lock(run_mu_);
  if (!run_active_) return std::nullopt;
  return run_;
}

bool CommandDispatcher::follow(std::uint64_t id, Done done) {
  std::unique_lock lock(run_mu_);
  if (!run_ || run_->id != id) return false;
  if (run_active_) {
    followers_.push_back(std::move(done));
    return true;
  }
  CommandValue answer = *run_answer_;
  lock.unlock();
  done(std::move(answer));
  return true;
}

}  // namespace vexa::desktop::app
