// The key=value result lines of vexa_devtool, one function per record. Texts
// print through printable_line and optional values in the debug style (both in
// src/text/text_format.h), so a value from a router or the account service can
// neither start a line of its own, nor reach the terminal as a control byte, nor
// take more than kLineLimit bytes of its line.
#pragma once

#include <string>

#include "src/records.h"

namespace vexa::devtool {

// "ok={} message={}"
std::string step_result_line(const desktop::StepResult& result);

// "ok={} message={} host={} http_luci={} ssh_open={}"
std::string detect_gateway_line(const desktop::DetectGatewayResponse& response);

// "ok={} message={} model={} system={} arch={} free_mb={} path={}"
std::string detect_device_line(const desktop::DetectDeviceResponse& response);

// "ok={} message={} userid={}", then one
// "service_id={} name={} billing_cycle={} next_due={} reset={}" line per plan.
std::string fetch_plans_lines(const desktop::FetchPlansResponse& response);

// "ok={} message={} installed={} logged_in={} email={} userid={} plan_id={} plan_port={}"
std::string existing_login_line(const desktop::ExistingLoginResponse& response);

// "ok={} message={} pkg_ok={} service_active={} ctl_updated={}"
std::string verify_line(const desktop::VerifyResponse& response);

// "ok={} message={} backup_path={}"
std::string backup_etc_line(const desktop::BackupEtcResponse& response);

// "ok={} message={}", then one "step {} ok={} message={}" line per step.
std::string deploy_lines(const desktop::DeployResponse& response);

}  // namespace vexa::devtool
