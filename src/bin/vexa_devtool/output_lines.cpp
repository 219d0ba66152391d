#include "src/bin/vexa_devtool/output_lines.h"

#include "src/text_format.h"

namespace vexa::devtool {

using deploy::bool_text;
using deploy::debug_option;

std::string step_result_line(const deploy::StepResult& result) {
  return "ok=" + std::string(bool_text(result.ok)) + " message=" + result.message;
}

std::string backup_etc_line(const deploy::BackupEtcResponse& response) {
  return "ok=" + std::string(bool_text(response.ok)) + " message=" + response.message +
         " backup_path=" + debug_option(response.backup_path);
}

}  // namespace vexa::devtool
