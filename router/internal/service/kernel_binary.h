// The kernel's executable and its compressed copy beside it (the path with
// ".gz" appended), from which a missing or non-executable kernel is restored.
// The service never runs the executable itself; the init script does.
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"
#include "router/internal/service/lifecycle_config.h"

namespace vexa::router::service {

// Nothing happens while binary_path exists with any execute bit. Otherwise the
// copy is decompressed into a new file beside it, flushed, made 0755 and
// renamed into place, so a power cut never leaves a partial kernel that
// looks executable. Restores run one at a time (StepLock on kKernelLockPath,
// waiting through `clock` while `ctx` lasts): the one that follows finds the
// kernel in place.
// Each restore first removes the work files that a killed one left (the
// kernel's size each, on a small overlay), its own name pattern only. The
// decompression is not cancelled with the caller. On failure no work file
// stays behind.
platform::Status RestoreBinaryIfNeeded(const platform::Context& ctx, platform::Runner& runner,
                                       platform::Clock& clock, const LifecycleConfig& cfg);

// Whether `name` is one of the restore's work files for the kernel named
// `binary_name`: that name, ".tmp-" and six letters or digits.
bool IsKernelWorkFile(std::string_view name, std::string_view binary_name);

}  // namespace vexa::router::service
