// The rows of vexa_devtool's command table: word, accepted counts of positional
// arguments, and the call of the library operation with its printed record.
#include "src/backup_etc.h"
#include "src/bin/vexa_devtool/dispatcher.h"
#include "src/bin/vexa_devtool/output_lines.h"
#include "src/connect.h"
#include "src/device_detection.h"
#include "src/env.h"
#include "src/gateway_detection.h"
#include "src/lib_parts/packages/upload_ipk.h"
#include "src/plan_listing.h"
#include "src/root_password.h"

namespace vexa::devtool {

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
      {"backup-etc",
       {4},
       [](const Args& a, Io& io) {
         return report(deploy::backup_etc_impl(credentials(a), a[3]), io, backup_etc_line);
       }},
  };
  return table;
}

}  // namespace vexa::devtool
