#include "router/internal/service/uci_change.h"

#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "router/internal/platform/files.h"
#include "router/internal/service/settings_commit.h"

namespace vexa::router::service {

namespace {

// The settings file's text, read without waiting on what may stand in its
// place (a FIFO): nothing where it is no regular file or cannot be read.
std::optional<std::string> SettingsText(const std::string& path) {
  auto fd = platform::OpenRegularFile(path);
  if (!fd) return std::nullopt;
  auto read = platform::ReadAll(*fd, path, kMaxSettingsFile);
  ::close(*fd);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string PackageFile(const std::string& package) { return "/etc/config/" + package; }

}  // namespace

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
  // Read first: a commit between this read and uci's reads as a change.
  exported_from_ = SettingsText(PackageFile(package_));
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

platform::Status UciChange::Commit(const platform::Context& ctx, const Holds& holds, bool as_exported) {
  static const std::function<void(CommitStep)> kNoObserver;
  SettingsCommit::Check check;
  if (holds || as_exported)
    check = [&](std::string_view committed, std::string_view text) {
      if (as_exported && (!exported_from_ || committed != *exported_from_)) return false;
      if (!holds) return true;
      auto sections = ParseUciExport(text);
      return sections && holds(*sections);
    };
  return SettingsCommit(*runner_, *clock_, PackageFile(package_), uci_limit_, kNoObserver).Run(ctx, ws_, check);
}

platform::Status Retried(const std::function<platform::Status()>& attempt) {
  auto done = attempt();
  if (!done && done.error() == kSettingsChangeDropped) done = attempt();
  return done;
}

}  // namespace vexa::router::service
