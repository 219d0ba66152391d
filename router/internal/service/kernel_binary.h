// The kernel's executable and its compressed copy beside it (the path with
// ".gz" appended), from which a missing or non-executable kernel is restored.
// The service never runs the executable itself; the init script does.
#pragma once

#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_config.h"

namespace vexa::router::service {

// Nothing happens while BinaryPath exists with any execute bit. Otherwise the
// copy is decompressed into a new file beside it, flushed, made 0755 and
// renamed into place, so a power cut or a second restore running at the same
// time never leaves a partial kernel that looks executable. The decompression
// is not cancelled with the caller. On failure no work file stays behind.
platform::Status restoreBinaryIfNeeded(platform::Runner& runner, const lifecycleConfig& cfg);

}  // namespace vexa::router::service
