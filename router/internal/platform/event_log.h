// The router's event logs: plain append-only files in /tmp, opened for each
// line. /tmp is writable by everyone, so a log is never opened through a
// symbolic link (one planted there would send our lines into any file). A log
// that cannot be opened is skipped: logging never fails an operation.
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/clock.h"

namespace vexa::router::platform {

inline constexpr const char* kAuditLogPath = "/tmp/mihomo-api-audit.log";

// Local time as "2006-01-02 15:04:05".
std::string FormatLocalTime(Clock::WallTime t);

// Appends `line` (which carries its own newline) with one write; the file is
// created with mode 0644 when missing.
void AppendEventLog(const std::string& path, std::string_view line);

// "<time> audit source=<source> operation=<operation>\n" to the audit log.
void AppendAudit(Clock& clock, std::string_view source, std::string_view operation,
                 const std::string& path = kAuditLogPath);

}  // namespace vexa::router::platform
