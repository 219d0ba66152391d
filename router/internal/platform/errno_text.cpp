/*
 * Turns errno and signal numbers into text with a lower-case first letter, using glibc's
 * descriptions.
 */
#include "router/internal/platform/errno_text.h"

#include <cctype>
#include <cstring>

namespace vexa::router::platform {

namespace {

std::string LowerFirst(const char* text, const std::string& fallback) {
  // glibc returns null for a number it does not know, which then reads like "errno 9999".
  if (!text) return fallback;
  std::string s = text;
  // tolower is undefined for negative values, hence the unsigned cast.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string ErrnoText(int err) { return LowerFirst(strerrordesc_np(err), "errno " + std::to_string(err)); }

std::string SignalText(int sig) { return LowerFirst(sigdescr_np(sig), "signal " + std::to_string(sig)); }

Error PathError(const std::string& op, const std::string& path, int err) {
  return Fail(op + " " + path + ": " + ErrnoText(err), err);
}

}  // namespace vexa::router::platform
