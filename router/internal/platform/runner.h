// Runner: the only way the router program runs another program. It starts the
// program directly (no shell unless the caller names one) with an empty
// standard input, or the text the caller gives it (a script for `nft -f -`:
// no file on disk to plant or leave behind), waits for it, and hands back its output trimmed of
// surrounding white space together with the outcome. The runner never
// interprets output: callers decide from the outcome whether a step failed.
//
// Tests hand a scripted Runner to the code under test; production uses
// ExecRunner (exec_runner.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"

namespace vexa::router::platform {

enum class Capture {
  kStdout,    // standard output only; standard error is discarded
  kCombined,  // standard output and error interleaved in the order written
};

struct CommandResult {
  std::string output;          // trimmed; present also when the run failed
  std::optional<Error> error;  // none when the program exited with status 0
  bool ok() const { return !error.has_value(); }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // `input` is the program's standard input; empty, it reads nothing (/dev/null).
  virtual CommandResult Exec(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                             Capture capture, std::string_view input) = 0;

  CommandResult Output(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    return Exec(ctx, program, args, Capture::kStdout, {});
  }
  CommandResult CombinedOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                               std::string_view input = {}) {
    return Exec(ctx, program, args, Capture::kCombined, input);
  }
  Status Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    auto r = Exec(ctx, program, args, Capture::kCombined, {});
    if (r.error) return *r.error;
    return {};
  }
};

}  // namespace vexa::router::platform
