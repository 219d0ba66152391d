// Root's crontab and the five lines this program keeps in it: the daily
// update and plan refresh, their ten-minute retries and the per-minute health
// check. Every other line belongs to the router's owner and survives.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::service {

inline constexpr const char* kCrontabPath = "/etc/crontabs/root";

// In the order they are appended. The program path is fixed: cron runs the
// installed program, whatever path the running one has.
inline constexpr std::array<std::string_view, 5> kManagedCronLines = {
    "0 3 * * * /usr/bin/vexa-core lifecycle update",
    "*/10 * * * * /usr/bin/vexa-core lifecycle retry",
    "0 3 * * * /usr/bin/vexa-core lifecycle profile",
    "*/10 * * * * /usr/bin/vexa-core lifecycle profile-retry",
    "* * * * * /usr/bin/vexa-core lifecycle healthcheck",
};

// The crontab's next content: its lines without trailing carriage returns,
// empty lines, exact managed lines and repeats, then the managed lines when
// `install`; one newline after each line.
std::string CronContent(std::string_view current, bool install);

// The whole crontab; a missing file reads as empty. Anything but a regular
// file (a FIFO or a folder planted there, a link loop) is an error, never a
// wait: a table that was not read must not be rewritten.
platform::Result<std::string> ReadCrontab(const std::string& path);

// Puts `content` in place without ever leaving a half-written table: a new
// file beside it (mode and owner of the old one, 0600 for a new one), flushed
// and renamed over it. A symbolic link is kept and its target rewritten in
// place; should that write fail, `old` is written back.
platform::Status ReplaceCrontab(const std::string& path, std::string_view content, std::string_view old);

}  // namespace vexa::router::service
