// The key=value result lines of vexa_devtool, one function per record. Optional
// values print in the debug style of src/text_format.h.
#pragma once

#include <string>

#include "src/records.h"

namespace vexa::devtool {

// "ok={} message={}"
std::string step_result_line(const deploy::StepResult& result);

// "ok={} message={} backup_path={}"
std::string backup_etc_line(const deploy::BackupEtcResponse& response);

}  // namespace vexa::devtool
