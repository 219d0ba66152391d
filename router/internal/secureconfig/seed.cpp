#include "router/internal/secureconfig/seed.h"

#include <unistd.h>

#include <cerrno>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureconfig/sealing.h"

namespace vexa::router::secureconfig {

namespace {

constexpr size_t kSeedSize = 32;

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

platform::Result<std::string> LoadSeed(const std::string& path, const char* bad_key_text) {
  auto text = platform::ReadFile(path);
  if (!text) return text.err();
  auto seed = Base64Decode(platform::TrimSpace(*text));
  if (!seed) return seed.err();
  if (seed->size() != kSeedSize) return platform::Fail(bad_key_text);
  return seed;
}

platform::Result<std::string> EnsureSeed(const std::string& path, const char* bad_key_text) {
  auto existing = LoadSeed(path, bad_key_text);
  if (existing || existing.err().sys_errno != ENOENT) return existing;

  auto seed = RandomBytes(kSeedSize);
  if (!seed) return seed.err();
  if (auto made = platform::MakeDirs(DirOf(path), 0755); !made) return made.err();
  auto tmp = platform::WriteTempFile(path, Base64Encode(*seed) + "\n", 0600);
  if (!tmp) return tmp.err();
  int linked = ::link(tmp->c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp->c_str());
  if (linked == 0) return seed;
  if (link_errno == EEXIST) return LoadSeed(path, bad_key_text);  // another process won: use its seed
  return platform::PathError("link", path, link_errno);
}

}  // namespace vexa::router::secureconfig
