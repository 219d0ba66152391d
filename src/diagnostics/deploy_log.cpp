#include "src/diagnostics/deploy_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "src/local/unique_fd.h"
#include "src/ssh/command_trace.h"
#include "src/text/text_format.h"
#include "src/text/text_words.h"
#include "src/version.h"

namespace vexa::desktop {

namespace fs = std::filesystem;

namespace {

// Where a log's name puts it among the runs: deploy-<s>.log is run (s, 0),
// deploy-<s>-<n>.log run (s, n). Nothing for any other name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> run_order(const fs::path& path) {
  std::string name = path.filename().string();
  constexpr std::string_view kPrefix = "deploy-", kSuffix = ".log";
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string_view middle(name);
  middle = middle.substr(kPrefix.size(), middle.size() - kPrefix.size() - kSuffix.size());
  std::size_t dash = middle.find('-');
  auto seconds = parse_u64_decimal(middle.substr(0, dash));
  if (!seconds) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*seconds, std::uint64_t{0}};
  auto n = parse_u64_decimal(middle.substr(dash + 1));
  if (!n) return std::nullopt;
  return std::pair{*seconds, *n};
}

// The traces that fit in `budget` bytes: the first ones of the run and the last
// ones, each in half of it, and a line counting those left out between them.
std::string trace_lines(const std::vector<std::string>& traces, std::size_t budget) {
  auto block = [](const std::string& trace) {
    // A record's lines are printable already; a carriage return before a line
    // feed can only come from a record made elsewhere.
    std::string text = "command_trace_begin\n";
    std::string_view rest = trace;
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      text += printable_line(line, kTraceCommandLimit);
      text += '\n';
    }
    return text + "command_trace_end\n";
  };
  std::vector<std::string> blocks;
  blocks.reserve(traces.size());
  std::size_t total = 0;
  for (const std::string& trace : traces) {
    blocks.push_back(block(trace));
    total += blocks.back().size();
  }
  std::string out;
  if (total <= budget) {
    for (const std::string& b : blocks) out += b;
    return out;
  }
  const std::size_t half = budget > 64 ? (budget - 64) / 2 : 0;
  std::size_t first = 0, head = 0;
  while (first < blocks.size() && head + blocks[first].size() <= half) head += blocks[first++].size();
  std::size_t last = blocks.size(), tail = 0;
  while (last > first && tail + blocks[last - 1].size() <= half) tail += blocks[--last].size();
  for (std::size_t i = 0; i < first; ++i) out += blocks[i];
  out += "command_traces_left_out: " + std::to_string(last - first) + "\n";
  for (std::size_t i = last; i < blocks.size(); ++i) out += blocks[i];
  return out;
}

Error write_failed() { return fail("log_write_failed: " + std::string(std::strerror(errno))); }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<fs::path> log_dir(ApplicationHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return fail("app_data_dir_failed: " + data.error());
  fs::path folder = *data / "logs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("log_dir_failed: " + ec.message());
  return folder;
}

Result<fs::path> latest_log_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("log_read_failed: " + ec.message());
  std::optional<fs::path> latest;
  fs::file_time_type latest_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("log_read_failed: " + ec.message());
    const fs::path& path = it->path();
    if (path.extension() != ".log") continue;
    // Only the logs the program writes: a pipe, a folder or a link with a log's
    // name is no log (the support pack reads none of them).
    if (!fs::is_regular_file(it->symlink_status(ec))) continue;
    fs::file_time_type time = fs::last_write_time(path, ec);
    if (ec) return fail("log_read_failed: " + ec.message());
    bool later = !latest || time > latest_time;
    if (latest && time == latest_time) {
      auto mine = run_order(path), theirs = run_order(*latest);
      later = !(mine && theirs && *mine < *theirs);
    }
    if (later) {
      latest = path;
      latest_time = time;
    }
  }
  if (ec) return fail("log_read_failed: " + ec.message());
  if (!latest) return fail("log_not_found");
  return *latest;
}

std::string deploy_log_text(std::int64_t seconds, const DeployResponse& r,
                            const std::vector<std::string>& traces) {
  std::string log;
  auto line = [&](const std::string& text) { log += text + "\n"; };
  line("timestamp: " + std::to_string(seconds));
  line("installer_version: " + std::string(kInstallerVersion));
  line("ok: " + std::string(bool_text(r.ok)));
  line("message: " + printable_line(r.message));
  // The GL.iNet flag alone does not make a device line.
  if (r.device_model || r.device_system || r.device_release_version || r.device_arch)
    line("device: model=" + debug_option(r.device_model) + " system=" + debug_option(r.device_system) +
         " release=" + debug_option(r.device_release_version) + " arch=" + debug_option(r.device_arch) +
         " glinet=" + debug_option(r.device_is_glinet));
  for (const DeployStep& step : r.steps) line(step_line(step));
  if (r.verify) {
    const VerifyResponse& v = *r.verify;
    line("verify: ok=" + std::string(bool_text(v.ok)) + " message=" + printable_line(v.message) +
         " pkg_ok=" + std::string(bool_text(v.opkg_ok)) +
         " service_active=" + std::string(bool_text(v.service_active)) +
         " ctl_updated=" + std::string(bool_text(v.ctl_updated)));
  }
  log += trace_lines(traces, log.size() < kDeployLogLimit ? kDeployLogLimit - log.size() : 0);
  return log;
}

Result<fs::path> write_new_log(const fs::path& folder, std::int64_t seconds, std::string_view text) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = "deploy-" + std::to_string(seconds) + (n ? "-" + std::to_string(n) : "") + ".log";
    fs::path file = folder / name;
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return write_failed();
    }
    if (!write_all(fd.get(), text) || ::close(fd.release()) != 0) {
      Error failed = write_failed();
      ::unlink(file.c_str());  // half a log would read as a whole one
      return failed;
    }
    return file;
  }
  errno = EEXIST;
  return write_failed();
}

bool append_log_line(const fs::path& file, std::string_view line) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::string text = printable_line(line) + "\n";
  if (static_cast<std::uint64_t>(info.st_size) + text.size() > kDeployLogLimit) return false;
  return write_all(fd.get(), text);
}

Result<fs::path> write_deploy_log(ApplicationHandle& app, const DeployResponse& response, Env& env,
                                  CommandTraces& traces) {
  auto folder = log_dir(app);
  if (!folder) return fail(folder.error());
  auto seconds = env.unix_seconds();
  if (!seconds) return fail("time_failed: " + seconds.error());
  return write_new_log(*folder, *seconds, deploy_log_text(*seconds, response, take_command_traces(traces)));
}

std::string step_line(const DeployStep& step) {
  return "step:" + printable_line(step.name) + " ok=" + std::string(bool_text(step.ok)) +
         " message=" + printable_line(step.message);
}

std::optional<RunningDeployLog> RunningDeployLog::start(ApplicationHandle& app, Env& env) {
  auto folder = log_dir(app);
  auto seconds = env.unix_seconds();
  if (!folder || !seconds) return std::nullopt;
  const std::string head = "timestamp: " + std::to_string(*seconds) + "\ninstaller_version: " +
                           std::string(kInstallerVersion) + "\nok: false\nmessage: deploy_in_progress\n";
  auto file = write_new_log(*folder, *seconds, head);
  if (!file) return std::nullopt;
  return RunningDeployLog(std::move(*file));
}

void RunningDeployLog::append(const DeployStep& step) const { (void)append_log_line(file_, step_line(step)); }

void RunningDeployLog::remove() const { ::unlink(file_.c_str()); }

}  // namespace vexa::desktop
