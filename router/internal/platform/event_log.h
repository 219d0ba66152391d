// The router's event logs: plain append-only files in /tmp, opened for each
// line. /tmp is writable by everyone, so what sits at a log's path may have
// been planted: a log is never opened through a symbolic link (our lines
// would go into any file), never waits at the open or the write (a FIFO would
// hold the program up), and takes the line only when it is a regular file of
// this user with one name. Anything else, or a log that cannot be opened, is
// skipped: logging never fails or holds up an operation.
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
