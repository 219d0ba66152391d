#include "src/bin/vexa_devtool/output_lines.h"

#include "src/text/text_format.h"

namespace vexa::devtool {

using desktop::bool_text;
using desktop::debug_option;
using desktop::printable_line;

std::string step_result_line(const desktop::StepResult& result) {
  return "ok=" + std::string(bool_text(result.ok)) + " message=" + printable_line(result.message);
}

std::string detect_device_line(const desktop::DetectDeviceResponse& response) {
  return "ok=" + std::string(bool_text(response.ok)) + " message=" + printable_line(response.message) +
         " model=" + debug_option(response.model) + " system=" + debug_option(response.system) +
         " arch=" + debug_option(response.arch) + " free_mb=" + debug_option(response.free_mb) +
         " path=" + debug_option(response.checked_path);
}

std::string backup_etc_line(const desktop::BackupEtcResponse& response) {
  return "ok=" + std::string(bool_text(response.ok)) + " message=" + printable_line(response.message) +
         " backup_path=" + debug_option(response.backup_path);
}

std::string existing_login_line(const desktop::ExistingLoginResponse& r) {
  return "ok=" + std::string(bool_text(r.ok)) + " message=" + printable_line(r.message) +
         " installed=" + std::string(bool_text(r.installed)) + " logged_in=" + std::string(bool_text(r.logged_in)) +
         " email=" + debug_option(r.email) + " userid=" + debug_option(r.userid) + " plan_id=" + debug_option(r.plan_id) +
         " plan_port=" + debug_option(r.plan_port);
}

std::string verify_line(const desktop::VerifyResponse& r) {
  return "ok=" + std::string(bool_text(r.ok)) + " message=" + printable_line(r.message) +
         " pkg_ok=" + std::string(bool_text(r.opkg_ok)) + " service_active=" + std::string(bool_text(r.service_active)) +
         " ctl_updated=" + std::string(bool_text(r.ctl_updated));
}

std::string detect_gateway_line(const desktop::DetectGatewayResponse& r) {
  return "ok=" + std::string(bool_text(r.ok)) + " message=" + printable_line(r.message) + " host=" + debug_option(r.host) +
         " http_luci=" + std::string(bool_text(r.http_luci)) + " ssh_open=" + std::string(bool_text(r.ssh_open));
}

std::string fetch_plans_lines(const desktop::FetchPlansResponse& r) {
  std::string lines = "ok=" + std::string(bool_text(r.ok)) + " message=" + printable_line(r.message) +
                      " userid=" + debug_option(r.userid);
  for (const auto& plan : r.plans)
    lines += "\nservice_id=" + std::to_string(plan.service_id) + " name=" + printable_line(plan.name) +
             " billing_cycle=" + printable_line(plan.billing_cycle) + " next_due=" + printable_line(plan.next_due_date) +
             " reset=" + printable_line(plan.traffic_reset_date);
  return lines;
}

std::string deploy_lines(const desktop::DeployResponse& r) {
  std::string lines = "ok=" + std::string(bool_text(r.ok)) + " message=" + printable_line(r.message);
  for (const auto& step : r.steps)
    lines += "\nstep " + printable_line(step.name) + " ok=" + std::string(bool_text(step.ok)) +
             " message=" + printable_line(step.message);
  return lines;
}

}  // namespace vexa::devtool
