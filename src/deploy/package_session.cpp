#include "src/deploy/package_session.h"

#include "src/router_ops/device_detection.h"
#include "src/packages/ipk_file.h"
#include "src/packages/pkg_operations.h"

namespace vexa::desktop {

Result<PackageSession> connect_with_package_state(const RouterCredentials& login, CommandTraces& traces) {
  auto session = connect_session(login.host, login.username, login.password, traces);
  if (!session) return fail(session.error());
  auto manager = detect_pkg_manager(*session);
  if (!manager) return fail(manager.error());
  auto installed = packages::pkg_is_installed(*session, *manager, packages::kRouterPackageName);
  if (!installed) return fail(installed.error());
  return PackageSession{std::move(*session), *installed};
}

}  // namespace vexa::desktop
