#include "router/internal/service/uci_change.h"

#include <functional>
#include <string_view>
#include <utility>

#include "router/internal/service/settings_commit.h"

namespace vexa::router::service {

platform::Result<UciChange> UciChange::Open(platform::Runner& runner, platform::Clock& clock,
                                            std::string_view package) {
  auto ws = UciWorkspace::Open(package);
  if (!ws) return ws.err();
  return UciChange(runner, clock, std::string(package), std::move(*ws));
}

platform::CommandResult UciChange::RunUci(const platform::Context& ctx, std::initializer_list<std::string> args) {
  const platform::Context bounded = platform::WithTimeout(ctx, uci_limit_);
  return runner_->CombinedOutput(bounded, "uci", UciWorkspace::Args(ws_.live(), args));
}

platform::Status UciChange::Stage(const platform::Context& ctx, const std::string& command,
                                  const std::string& entry) {
  // One argument, no shell: the value needs no quoting.
  auto run = RunUci(ctx, {command, ws_.package() + "." + entry});
  if (!run.ok()) return platform::Fail("uci " + command, UciFailureText(run));
  return {};
}

platform::CommandResult UciChange::AddSection(const platform::Context& ctx, const std::string& type) {
  return RunUci(ctx, {"add", ws_.package(), type});
}

platform::Result<std::string> UciChange::Export(const platform::Context& ctx) {
  auto run = RunUci(ctx, {"export", ws_.package()});
  if (!run.ok()) return platform::Fail("uci export " + package_, UciFailureText(run));
  return std::move(run.output);
}

platform::Result<std::vector<UciShowEntry>> UciChange::Show(const platform::Context& ctx) {
  auto run = RunUci(ctx, {"show", ws_.package()});
  if (!run.ok()) return platform::Fail("uci show " + package_, UciFailureText(run));
  auto parsed = ParseUciShowReply(run.output, ws_.package());
  if (!parsed) return platform::Fail("uci show " + package_, "malformed reply");
  for (auto& entry : *parsed) entry.name = package_ + entry.name.substr(ws_.package().size());
  return std::move(*parsed);
}

platform::Status UciChange::Commit(const platform::Context& ctx, const Holds& holds) {
  static const std::function<void(CommitStep)> kNoObserver;
  SettingsCommit::Check check;
  if (holds)
    check = [&holds](std::string_view text) {
      auto sections = ParseUciExport(text);
      return sections && holds(*sections);
    };
  return SettingsCommit(*runner_, *clock_, "/etc/config/" + package_, uci_limit_, kNoObserver).Run(ctx, ws_, check);
}

platform::Status Retried(const std::function<platform::Status()>& attempt) {
  auto done = attempt();
  if (!done && done.error() == kSettingsChangeDropped) done = attempt();
  return done;
}

}  // namespace vexa::router::service
