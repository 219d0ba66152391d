#include "router/internal/service/profile_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "router/internal/platform/files.h"
#include "router/internal/platform/json_writer.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/profile_patch.h"
#include "router/internal/service/service_record.h"
#include "router/internal/service/state_file.h"
#include "router/internal/service/value_text.h"
#include "router/internal/transport/client.h"

namespace vexa::router::service {

namespace {

// A marker is written in place: created with mode 0644, an existing one keeps
// its mode. The open does not block, so a FIFO planted in its place is
// skipped instead of hanging the caller.
void WriteMarker(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)::fchmod(fd, 0644);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

// A decimal integer with an optional sign, trimmed, that fits 64 bits.
std::optional<int64_t> ParseUnixSeconds(std::string_view text) {
  std::string t = platform::TrimSpace(text);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string HotReloadBody(const std::string& profile_path) {
  std::string body = "{\n  \"path\": ";
  platform::AppendJsonString(body, profile_path);
  return body + "\n}";
}

std::string ProfileUpdater::TimeStamp() { return UnixNowText(clock_) + "\n"; }

platform::Result<std::string> ProfileUpdater::DownloadSubscription(const Context& ctx, const LifecycleConfig& cfg) {
  if (!client_) return platform::Fail("subscription_request_failed");
  transport::Request req;
  req.method = "GET";
  req.url = cfg.sub_url;
  req.headers.emplace_back("User-Agent", client_->user_agent());
  if (!cfg.email.empty() || !cfg.token.empty()) req.basic_auth = transport::BasicAuth{cfg.email, cfg.token};
  auto reply = client_->http().Do(ctx, req);
  // The client's error text names the URL, and the URL holds the access key:
  // only the kind of failure goes on.
  if (!reply) return platform::Fail("subscription_request_failed", reply.err().sys_errno);
  if (reply->status < 200 || reply->status > 299)
    return platform::Fail("http_status_" + std::to_string(reply->status));
  return std::move(reply->body);
}

// The copies are made piece by piece as the source is read (a profile may
// be tens of megabytes): a copy is put in place only once the source has
// been read whole and opened.
platform::Status ProfileUpdater::BackupConfigFile(const LifecycleConfig& cfg) {
  if (!StateFileExists(cfg.config_path)) return {};
  if (auto made = EnsureStateDir(cfg.state_dir); !made) return made;
  UsabilityScan scan;
  secureconfig::FileWriter backup(cfg.backup_file, cfg.config_path, cfg.token);
  auto read = secureconfig::ReadFileTo(cfg.config_path, cfg.config_path, cfg.token, [&](std::string_view piece) {
    scan.Feed(piece);
    backup.Append(piece);
  });
  if (!read) return read;
  // An unusable profile never replaces a good copy.
  if (!scan.Usable()) return {};
  return backup.Commit();
}

platform::Status ProfileUpdater::RollbackConfigFile(const LifecycleConfig& cfg) {
  secureconfig::FileWriter stored(cfg.config_path, cfg.config_path, cfg.token);
  auto read = secureconfig::ReadFileTo(cfg.backup_file, cfg.config_path, cfg.token,
                                       [&](std::string_view piece) { stored.Append(piece); });
  if (!read) return read;
  return stored.Commit();
}

platform::Status ProfileUpdater::HotReload(const Context& ctx, const LifecycleConfig& cfg) {
  ControllerClient controller(client_, clock_, settings_, profiles_, "http://" + cfg.api_addr, cfg.api_secret);
  auto put = controller.HTTPPutJSONRetry(ctx, "/configs", HotReloadBody(cfg.config_path), 3);
  if (!put) return put.err();
  return {};
}

platform::Status ProfileUpdater::ReloadWithRetry(const Context& ctx, const LifecycleConfig& cfg) {
  platform::Status last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = HotReload(ctx, cfg);
    if (last) return last;
    if (!clock_.Sleep(ctx, std::chrono::seconds(1))) break;
  }
  return last;
}

void ProfileUpdater::MarkFailed(const std::string& flag, const std::string& time) {
  // A failure that goes on, retried every ten minutes, is already on record:
  // the flash is not written again for it, and the time stays that of the
  // first failure of the run.
  if (StateFileExists(flag) && StateFileExists(time)) return;
  WriteMarker(time, TimeStamp());
  WriteMarker(flag, "");
}

void ProfileUpdater::MarkSuccess(const std::string& last, const std::string& flag, const std::string& time) {
  WriteMarker(last, TimeStamp());
  ::unlink(flag.c_str());
  ::unlink(time.c_str());
}

bool ProfileUpdater::ShouldForceUpdate(const std::string& file, int64_t max_age) {
  auto text = ReadStateFile(file);
  if (!text) return true;
  auto stored = ParseUnixSeconds(*text);
  if (!stored) return true;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  int64_t age;
  // A time stamp so far in the past that the age overflows is old enough.
  if (__builtin_sub_overflow(now, *stored, &age)) return *stored < 0;
  return age >= max_age;
}

platform::Status ProfileUpdater::UpdateProfileFromServices(const Context& ctx, std::string_view services,
                                                           const std::string& plan_id) {
  auto selected = FindSelectedService(services, plan_id);
  if (!selected) return platform::Fail("service_not_found");
  if (auto written = settings_.WriteUCI(ctx, PlanFactPairs(selected->record)); !written) return written;
  return settings_.CommitUCI(ctx);
}

}  // namespace vexa::router::service
