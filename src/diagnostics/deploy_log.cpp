#include "src/diagnostics/deploy_log.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "src/ssh/command_trace.h"
#include "src/text/text_format.h"
#include "src/version.h"

namespace vexa::deploy {

namespace fs = std::filesystem;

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
    fs::file_time_type time = fs::last_write_time(path, ec);
    if (ec) return fail("log_read_failed: " + ec.message());
    if (!latest || time >= latest_time) {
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
  line("message: " + r.message);
  // The GL.iNet flag alone does not make a device line.
  if (r.device_model || r.device_system || r.device_release_version || r.device_arch)
    line("device: model=" + debug_option(r.device_model) + " system=" + debug_option(r.device_system) +
         " release=" + debug_option(r.device_release_version) + " arch=" + debug_option(r.device_arch) +
         " glinet=" + debug_option(r.device_is_glinet));
  for (const DeployStep& step : r.steps)
    line("step:" + step.name + " ok=" + std::string(bool_text(step.ok)) + " message=" + step.message);
  if (r.verify) {
    const VerifyResponse& v = *r.verify;
    line("verify: ok=" + std::string(bool_text(v.ok)) + " message=" + v.message +
         " pkg_ok=" + std::string(bool_text(v.opkg_ok)) +
         " service_active=" + std::string(bool_text(v.service_active)) +
         " ctl_updated=" + std::string(bool_text(v.ctl_updated)));
  }
  for (const std::string& trace : traces) {
    line("command_trace_begin");
    std::string_view rest = trace;
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      std::string_view text = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      if (lf != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      line(std::string(text));
    }
    line("command_trace_end");
  }
  return log;
}

Result<fs::path> write_deploy_log(ApplicationHandle& app, const DeployResponse& response, Env& env) {
  auto folder = log_dir(app);
  if (!folder) return fail(folder.error());
  auto seconds = env.unix_seconds();
  if (!seconds) return fail("time_failed: " + seconds.error());
  std::string text = deploy_log_text(*seconds, response, take_command_traces());
  fs::path file = *folder / ("deploy-" + std::to_string(*seconds) + ".log");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail("log_write_failed: " + std::string(std::strerror(errno)));
  return file;
}

}  // namespace vexa::deploy
