// Texts of system errors and signals in the lower-case form that the router's
// error texts use ("no such file or directory", "signal: killed").
#pragma once

#include <string>

#include "router/internal/platform/result.h"

namespace vexa::router::platform {

std::string ErrnoText(int err);
std::string SignalText(int sig);

// "<op> <path>: <errno text>", carrying the errno: the shape of a failed file
// operation ("open /etc/mihomo/.local.key: no such file or directory").
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace vexa::router::platform
