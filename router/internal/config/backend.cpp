#include "router/internal/config/backend.h"

namespace vexa::router::config {

Backend NormalizeBackend(std::string_view text) {
  return Backend(text == kBackendTun ? kBackendTun : kBackendTProxy);
}

}  // namespace vexa::router::config
