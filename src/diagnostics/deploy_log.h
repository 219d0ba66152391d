// The deploy log: after a deploy that returned a result, its summary, its steps
// and every remote command's redacted trace are written to a new file
// logs/deploy-<unix seconds>.log under the application data folder
// (deploy-<unix seconds>-<n>.log when a run of the same second has one). The
// plan listing appends its profile line to the newest log and the support pack
// packs one.
//
// Every text from outside (step messages, router output in the traces) is
// written as the developer command line prints it: one printable line per
// record, each at most kLineLimit bytes (src/text/text_format.h). A log is
// written at most kDeployLogLimit bytes long: the traces of the middle of a run
// give way first, said by a line "command_traces_left_out: N".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local/application_handle.h"
#include "src/local/env.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

inline constexpr std::size_t kDeployLogLimit = 1024 * 1024;

// The application data folder with "logs" appended, created when missing.
// "app_data_dir_failed: ...", "log_dir_failed: ...".
Result<std::filesystem::path> log_dir(ApplicationHandle& app);

// The regular file (not a link) with the extension "log" (exactly)
// and the latest modification time; among equals, the later run by its name
// (deploy-<s>-<n>.log after deploy-<s>.log), else the one listed last.
// "log_not_found" when there is none, "log_read_failed: ..." when the folder or
// an entry cannot be read.
Result<std::filesystem::path> latest_log_file(const std::filesystem::path& folder);

// The log's text: summary, optional device line, one line per step, optional
// verify line, then each trace between command_trace_begin and command_trace_end;
// every line ends with a line feed. At most kDeployLogLimit bytes.
std::string deploy_log_text(std::int64_t seconds, const DeployResponse& response,
                            const std::vector<std::string>& traces);

// Writes `text` to a new file of `folder` named deploy-<seconds>.log, or
// deploy-<seconds>-<n>.log with the smallest n from 1 that is free: an entry
// already there (a file, a link, anything) is never replaced or followed.
// "log_write_failed: ...".
Result<std::filesystem::path> write_new_log(const std::filesystem::path& folder, std::int64_t seconds,
                                            std::string_view text);

// Appends printable_line(line) and a line feed to the log `file` (a regular
// file, never through a link) unless that would take it past kDeployLogLimit;
// false when nothing was appended.
bool append_log_line(const std::filesystem::path& file, std::string_view line);

// Writes the log of `response` with write_new_log, draining the command-trace
// list of `traces` into it, and returns its path. Errors: those of log_dir
// (the list is then left alone), "time_failed: ...", "log_write_failed: ...".
Result<std::filesystem::path> write_deploy_log(ApplicationHandle& app, const DeployResponse& response,
                                               Env& env, CommandTraces& traces);

// "step:{name} ok={true|false} message={message}", each text printable.
std::string step_line(const DeployStep& step);

// The log of a deploy while it runs, so that a program killed mid-run leaves
// the steps done so far: a new log (write_new_log) made at the run's start
// with its time and version lines, "ok: false" and "message:
// deploy_in_progress", and one step line appended per step as the run goes
// (append_log_line, within kDeployLogLimit). The run's end writes the whole log
// as write_deploy_log does and removes this one.
class RunningDeployLog {
 public:
  // Nothing when the log cannot be made: the run goes on without it.
  static std::optional<RunningDeployLog> start(ApplicationHandle& app, Env& env);
  void append(const DeployStep& step) const;
  void remove() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit RunningDeployLog(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
};

}  // namespace vexa::desktop
