// A runner that runs every program for real and keeps a line per command
// ("uci set mihomo.main.mode=rule"), so tests can see what ran and in which
// order, and the input of each command that was given one. The settings'
// workspace (its folder "-c /var/run/mihomo-uci/w-XXXXXX/live", a new one
// for each read and change) is left out of the line, and the package's name
// there ("mihomo_XXXXXX", "dhcp_XXXXXX") reads as "mihomo", "dhcp": a line
// reads as the read, set or commit it is.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal/platform/exec_runner.h"

namespace vexa::router::testing {

class RecordingRunner : public platform::Runner {
 public:
  platform::CommandResult Exec(const platform::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, platform::Capture capture,
                               std::string_view input) override {
    std::string line = program;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-c" && i + 1 < args.size() && args[i + 1].starts_with("/var/run/mihomo-uci/")) {
        ++i;
        continue;
      }
      line += " " + WithoutWorkspaceName(args[i]);
    }
    std::function<void(const std::string&)> before;
    {
      std::lock_guard lock(mu_);
      before = before_;
    }
    if (before) before(line);
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      if (!input.empty()) inputs_.emplace_back(line, input);
      if (!fail_prefix_.empty() && line.starts_with(fail_prefix_)) {
        fail_prefix_.clear();
        return {"", platform::Fail("exit status 1")};
      }
    }
    auto result = real_.Exec(ctx, program, args, capture, input);
    std::function<void(const std::string&)> after;
    {
      std::lock_guard lock(mu_);
      done_.push_back(line);
      after = after_;
    }
    if (after) after(line);
    return result;
  }

  // Puts a line of the test's own into the record ("@DNSOff"), in order with the commands.
  void note(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // The commands that have ended (their runs returned), lines as above.
  std::vector<std::string> done(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : done_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Runs `hook` with each command's line before the command starts (a
  // caller going away just then).
  void beforeRun(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    before_ = std::move(hook);
  }
  // Runs `hook` with each command's line once the command has ended, before
  // its caller goes on (someone else's change landing just then).
  void afterRun(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    after_ = std::move(hook);
  }
  // The inputs given to the commands whose line begins with `prefix`, in order.
  std::vector<std::string> inputs(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [line, input] : inputs_)
      if (line.starts_with(prefix)) out.push_back(input);
    return out;
  }
  // The next command whose line begins with `prefix` fails without running.
  void failNext(const std::string& prefix) {
    std::lock_guard lock(mu_);
    fail_prefix_ = prefix;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    done_.clear();
    inputs_.clear();
  }

 private:
  // "mihomo_XXXXXX[.rest]" as "mihomo[.rest]", and so for the other
  // packages the program changes in a workspace.
  static std::string WithoutWorkspaceName(const std::string& arg) {
    for (std::string_view package : {"mihomo", "dhcp", "firewall", "mtkhnat"}) {
      const size_t length = package.size() + 7;  // the package, "_" and six characters
      if (!arg.starts_with(std::string(package) + "_") || arg.size() < length ||
          (arg.size() > length && arg[length] != '.'))
        continue;
      return std::string(package) + arg.substr(length);
    }
    return arg;
  }

  platform::ExecRunner real_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> done_;
  std::vector<std::pair<std::string, std::string>> inputs_;  // line, input
  std::string fail_prefix_;
  std::function<void(const std::string&)> before_;
  std::function<void(const std::string&)> after_;
};

}  // namespace vexa::router::testing
