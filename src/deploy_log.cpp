#include "src/deploy_log.h"

#include <optional>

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

}  // namespace vexa::deploy
