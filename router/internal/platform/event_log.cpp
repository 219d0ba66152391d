#include "router/internal/platform/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace vexa::router::platform {

std::string FormatLocalTime(Clock::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string LogField(std::string_view text, std::size_t limit) {
  if (text.size() > limit) {
    // Back to the first byte of the sequence the cut would split.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string field(text);
  for (char& c : field)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return field;
}

namespace {

// Non-blocking: opening a FIFO planted at the path would otherwise wait for
// a reader for ever (and a write to it for room).
int OpenLog(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0644);
  if (fd < 0) return -1;
  // Only our own regular file with no second name: a FIFO, a device, another
  // user's file or a hard link to some other file gets nothing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

void AppendEventLog(const std::string& path, std::string_view line, std::size_t limit) {
  struct stat st;
  int fd = OpenLog(path, st);
  if (fd < 0) return;
  if (limit > 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) + line.size() > limit) {
    // Renamed only while the path still names the file opened: two writers
    // that both found it full must not rename the fresh one over the old.
    struct stat now {};
    const bool same = ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (!same || ::rename(path.c_str(), (path + ".1").c_str()) == 0) {
      ::close(fd);
      fd = OpenLog(path, st);
      if (fd < 0) return;
    } else if (::ftruncate(fd, 0) != 0) {
      // Something that is not ours holds "<path>.1": the log starts over
      // rather than grow.
      ::close(fd);
      return;
    }
  }
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void AppendAudit(Clock& clock, std::string_view source, std::string_view operation, const std::string& path) {
  std::string line = FormatLocalTime(clock.Now());
  line += " audit source=";
  line += LogField(source);
  line += " operation=";
  line += LogField(operation);
  line += '\n';
  AppendEventLog(path, line, kAuditLogLimit);
}

void AppendFailure(Clock& clock, std::string_view code, const Error& reason, const std::string& path) {
  std::string text = reason.text;
  if (!reason.detail.empty()) text += ": " + reason.detail;
  std::string line = FormatLocalTime(clock.Now());
  line += " failure code=";
  line += LogField(code);
  line += " reason=";
  line += LogField(text, kLogReasonLimit);
  line += '\n';
  AppendEventLog(path, line, kAuditLogLimit);
}

}  // namespace vexa::router::platform
