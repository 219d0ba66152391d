#include "src/account/preseed_uci.h"

namespace vexa::desktop {

Result<StepResult> preseed_uci(const std::string&, const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&, const std::string&) {
  return StepResult{false, std::string("preseed_uci") + " not implemented"};
}

}  // namespace vexa::desktop
