// The router's event logs: plain append-only files in /tmp, opened for each
// line. /tmp is writable by everyone, so what sits at a log's path may have
// been planted: a log is never opened through a symbolic link (our lines
// would go into any file), never waits at the open or the write (a FIFO would
// hold the program up), and takes the line only when it is a regular file of
// this user with one name. Anything else, or a log that cannot be opened, is
// skipped: logging never fails or holds up an operation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "router/internal/platform/clock.h"
#include "router/internal/platform/result.h"

namespace vexa::router::platform {

inline constexpr const char* kAuditLogPath = "/tmp/mihomo-api-audit.log";
// /tmp is the router's RAM, and the audit log gains a line per request for as
// long as the router runs: past this size it becomes "<path>.1" (replacing
// the one before) and a new log starts, so its last lines are kept and at
// most twice this much is held.
inline constexpr std::size_t kAuditLogLimit = 256 << 10;

// The most bytes a field of a log line takes (a request's source, a
// failure's reason): a client's header of 60,000 bytes would otherwise make
// one line of the bounded audit log take the room of hundreds.
inline constexpr std::size_t kLogFieldLimit = 64;

// `text` fit for one field of a line: cut to `limit` bytes (never inside a
// UTF-8 sequence), and every control byte (a line break above all, which
// would start a line of its own) written as "?".
std::string LogField(std::string_view text, std::size_t limit = kLogFieldLimit);

// Local time as "2006-01-02 15:04:05".
std::string FormatLocalTime(Clock::WallTime t);

// Appends `line` (which carries its own newline) with one write; the file is
// created with mode 0644 when missing. With a `limit`, a log that the line
// would take past it is first renamed to "<path>.1" (or, when that cannot be
// done, emptied).
void AppendEventLog(const std::string& path, std::string_view line, std::size_t limit = 0);

// "<time> audit source=<source> operation=<operation>\n" to the audit log,
// within kAuditLogLimit, each field as LogField gives it.
void AppendAudit(Clock& clock, std::string_view source, std::string_view operation,
                 const std::string& path = kAuditLogPath);

// The most bytes of a failure's reason in its line.
inline constexpr std::size_t kLogReasonLimit = 256;

// Why a step failed, for the user and support to read beside the request's
// audit line (a diagnostic pack carries the audit log): "<time> failure
// code=<code> reason=<text>[: <detail>]\n" to the audit log, within
// kAuditLogLimit, the reason cut to kLogReasonLimit. Reasons are the
// program's own texts (a write's or the controller's error), never a secret.
void AppendFailure(Clock& clock, std::string_view code, const Error& reason,
                   const std::string& path = kAuditLogPath);

}  // namespace vexa::router::platform
