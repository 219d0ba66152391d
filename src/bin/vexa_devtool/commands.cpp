// The rows of vexa_devtool's command table: word, accepted counts of positional
// arguments, and the call of the library operation with its printed record.
#include <filesystem>

#include "src/router_ops/backup_etc.h"
#include "src/bin/vexa_devtool/dispatcher.h"
#include "src/bin/vexa_devtool/output_lines.h"
#include "src/ssh/connect.h"
#include "src/router_ops/device_detection.h"
#include "src/local/env.h"
#include "src/local/gateway_detection.h"
#include "src/deploy/deploy_sequence.h"
#include "src/deploy/existing_login.h"
#include "src/deploy/install_ipk.h"
#include "src/deploy/rollback.h"
#include "src/deploy/verify_install.h"
#include "src/packages/upload_ipk.h"
#include "src/account/plan_settings.h"
#include "src/account/plan_listing.h"
#include "src/ssh/root_password.h"
#include "src/text/utf8.h"

namespace vexa::devtool {
namespace {

// The package-signing key for install-ipk: the first regular file of
// ../bundled/key-build.pub and bundled/key-build.pub from the working folder.
std::optional<std::string> dev_bundled_key_path() {
  for (const char* candidate : {"../bundled/key-build.pub", "bundled/key-build.pub"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return deploy::utf8_lossy(candidate);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"connect",
       {3},
       [](const Args& a, Io& io) {
         return report(deploy::connect_impl(credentials(a)), io, step_result_line);
       }},
      {"set-root-password",
       {3},
       [](const Args& a, Io& io) {
         return report(deploy::set_root_password_impl(credentials(a)), io, step_result_line);
       }},
      {"detect-gateway",
       {},  // further words are ignored
       [](const Args&, Io& io) {
         return report(deploy::Result<deploy::DetectGatewayResponse>(deploy::detect_gateway_impl(deploy::Env::system())), io,
                       detect_gateway_line);
       }},
      {"detect-device",
       {3},
       [](const Args& a, Io& io) {
         return report(deploy::detect_device_impl(credentials(a)), io, detect_device_line);
       }},
      {"upload-ipk",
       {4},
       [](const Args& a, Io& io) {
         return report(deploy::packages::upload_ipk_impl({a[0], a[1], a[2], a[3]}), io, step_result_line);
       }},
      {"fetch-plans",
       {2},
       [](const Args& a, Io& io) {
         return report(deploy::fetch_plans_impl({a[0], a[1]}), io, fetch_plans_lines);
       }},
      {"detect-existing-login",
       {3},
       [](const Args& a, Io& io) {
         return report(deploy::detect_existing_login_impl(credentials(a)), io, existing_login_line);
       }},
      {"preseed-uci",
       {6},
       [](const Args& a, Io& io) {
         return report(deploy::preseed_uci_from_account_impl_with_failure_log(
                           {a[0], a[1], a[2], a[3], a[4], service_id(a, 5)}),
                       io, step_result_line);
       },
       5},
      {"install-ipk",
       {4},
       [](const Args& a, Io& io) {
         return report(deploy::install_ipk_impl({a[0], a[1], a[2], a[3], dev_bundled_key_path(), false}), io,
                       step_result_line);
       }},
      {"verify-install",
       {3},
       [](const Args& a, Io& io) {
         return report(deploy::verify_install_impl(credentials(a)), io, verify_line);
       }},
      {"rollback",
       {4},
       [](const Args& a, Io& io) {
         return report(deploy::rollback_impl({a[0], a[1], a[2], a[3]}), io, step_result_line);
       }},
      {"backup-etc",
       {4},
       [](const Args& a, Io& io) {
         return report(deploy::backup_etc_impl(credentials(a), a[3]), io, backup_etc_line);
       }},
      {"deploy",
       {4, 7},
       [](const Args& a, Io& io) {
         deploy::DeployRequest request{a[0], a[1], a[2], a[3], std::nullopt, std::nullopt};
         // Only the account login and the plan: the deploy builds the rest from the account service.
         if (a.size() == 7) request.preseed = deploy::DeployPreseed{a[4], a[5], service_id(a, 6)};
         return report(deploy::deploy_impl_with_backup_dir(std::move(request), "/tmp/vexa-deployer-backups", nullptr),
                       io, deploy_lines);
       },
       6},
  };
  return table;
}

}  // namespace vexa::devtool
