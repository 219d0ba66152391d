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
    if (std::filesystem::is_regular_file(candidate, ec)) return desktop::utf8_lossy(candidate);
  }
  return std::nullopt;
}

// One function per row, named after its command word.

int connect(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::connect_impl(credentials(a), world.traces), io, step_result_line);
}

int set_root_password(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::set_root_password_impl(credentials(a), world.traces), io, step_result_line);
}

int detect_gateway(const Args&, Io& io, desktop::World& world) {
  return report(desktop::Result<desktop::DetectGatewayResponse>(desktop::detect_gateway_impl(world.env)), io,
                detect_gateway_line);
}

int detect_device(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::detect_device_impl(credentials(a), world.folders, world.traces), io,
                detect_device_line);
}

int upload_ipk(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::packages::upload_ipk_impl({a[0], a[1], a[2], a[3]}, world.traces), io,
                step_result_line);
}

int fetch_plans(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::fetch_plans_impl({a[0], a[1]}, world.account), io, fetch_plans_lines);
}

int detect_existing_login(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::detect_existing_login_impl(credentials(a), world.traces), io, existing_login_line);
}

int preseed_uci(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::preseed_uci_from_account_impl_with_failure_log(
                    {a[0], a[1], a[2], a[3], a[4], service_id(a, 5)}, {}, world.account, world.traces),
                io, step_result_line);
}

int install_ipk(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::install_ipk_impl({a[0], a[1], a[2], a[3], dev_bundled_key_path(), false}, world.env,
                                          world.traces),
                io, step_result_line);
}

int verify_install(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::verify_install_impl(credentials(a), world.env, world.traces), io, verify_line);
}

int rollback(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::rollback_impl({a[0], a[1], a[2], a[3]}, world.traces), io, step_result_line);
}

int backup_etc(const Args& a, Io& io, desktop::World& world) {
  return report(desktop::backup_etc_impl(credentials(a), a[3], world.env, world.traces), io, backup_etc_line);
}

int deploy_router(const Args& a, Io& io, desktop::World& world) {
  desktop::DeployRequest request{a[0], a[1], a[2], a[3], std::nullopt, std::nullopt};
  // Only the account login and the plan: the deploy builds the rest from the account service.
  if (a.size() == 7) request.preseed = desktop::DeployPreseed{a[4], a[5], service_id(a, 6)};
  return report(
      desktop::deploy_impl_with_backup_dir(std::move(request), "/tmp/vexa-deployer-backups", nullptr, world),
      io, deploy_lines);
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"connect", {3}, connect, std::nullopt, {2}},
      {"set-root-password", {3}, set_root_password, std::nullopt, {2}},
      {"detect-gateway", {}, detect_gateway},  // further words are ignored
      {"detect-device", {3}, detect_device, std::nullopt, {2}},
      {"upload-ipk", {4}, upload_ipk, std::nullopt, {2}},
      {"fetch-plans", {2}, fetch_plans, std::nullopt, {1}},
      {"detect-existing-login", {3}, detect_existing_login, std::nullopt, {2}},
      {"preseed-uci", {6}, preseed_uci, 5, {2, 4}},
      {"install-ipk", {4}, install_ipk, std::nullopt, {2}},
      {"verify-install", {3}, verify_install, std::nullopt, {2}},
      {"rollback", {4}, rollback, std::nullopt, {2}},
      {"backup-etc", {4}, backup_etc, std::nullopt, {2}},
      {"deploy", {4, 7}, deploy_router, 6, {2, 5}},
  };
  return table;
}

}  // namespace vexa::devtool
