// ProfileUpdater: the steps of keeping the kernel's profile and the plan
// figures current: the subscription download, the last good copy and its
// rollback, the hot reload through the kernel's controller, the success and
// failure marks in the state folder that steer the retries, and the plan
// figures from the account's services list.
//
// The subscription URL carries the account's access key: no error text or
// log line of these steps holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/service/controller_client.h"
#include "router/internal/service/lifecycle_config.h"
#include "router/internal/service/settings_store.h"

namespace vexa::router::transport {
class Client;
}

namespace vexa::router::service {

// How old the last success may grow before a retry updates anyway: 48 hours.
inline constexpr int64_t kRetryMaxAgeSeconds = 172800;

class ProfileUpdater {
 public:
  // None is owned. `client` may be null: every download then fails.
  ProfileUpdater(transport::Client* client, platform::Clock& clock, SettingsStore& settings,
                 ProfileStore& profiles)
      : client_(client), clock_(clock), settings_(settings), profiles_(profiles) {}

  // The subscription profile: GET sub_url with the program's user agent and,
  // when an e-mail or token is stored, Basic credentials (which the client
  // sends only over https and only to the URL's own host). A status outside
  // 200-299 is "http_status_<N>"; a failed request "subscription_request_failed".
  platform::Result<std::string> DownloadSubscription(const Context& ctx, const LifecycleConfig& cfg);
  // The stored profile becomes the last good copy, when it is usable.
  platform::Status BackupConfigFile(const LifecycleConfig& cfg);
  // The last good copy is written back as the profile, unchecked.
  platform::Status RollbackConfigFile(const LifecycleConfig& cfg);
  // Asks the kernel to load the stored profile by path (up to three PUTs):
  // the last PUT's failure, as ControllerClient::HTTPPutJSONRetry gives it.
  platform::Status HotReload(const Context& ctx, const LifecycleConfig& cfg);
  // Up to three hot reloads, with a pause after each failed one: the last one's failure.
  platform::Status ReloadWithRetry(const Context& ctx, const LifecycleConfig& cfg);

  // A time stamp into `time`, then an empty `flag`, unless both are there
  // already (a failure run goes on); failures are ignored.
  void MarkFailed(const std::string& flag, const std::string& time);
  // A time stamp into `last`, then `flag` and `time` removed; failures are ignored.
  void MarkSuccess(const std::string& last, const std::string& flag, const std::string& time);
  // True when `file` holds no decimal time stamp, or one at least `max_age` seconds old.
  bool ShouldForceUpdate(const std::string& file, int64_t max_age);

  // The eight plan figures of the selected service into UCI, committed:
  // "service_not_found" when no service of the list is the plan, or the
  // settings' write or commit error.
  platform::Status UpdateProfileFromServices(const Context& ctx, std::string_view services,
                                             const std::string& plan_id);

 private:
  std::string TimeStamp();

  transport::Client* client_;
  platform::Clock& clock_;
  SettingsStore& settings_;
  ProfileStore& profiles_;
};

// The hot-reload request body: {"path": ...} laid out with two-space indentation.
std::string HotReloadBody(const std::string& profile_path);

}  // namespace vexa::router::service
