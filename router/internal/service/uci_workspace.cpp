#include "router/internal/service/uci_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/service/settings_keys.h"

namespace vexa::router::service {

namespace {

// A workspace's folder is "w-XXXXXX"; it is made under a name that begins
// with a dot, which no sweep looks at, and renamed once it is locked.
constexpr std::string_view kPrefix = "w-";
// The folders of the earlier version's changes, which a sweep takes too.
constexpr std::string_view kEarlierPrefix = "c-";

// Whether the root is a folder itself, not a link: a sweep through a link
// would remove the folders of wherever it points.
platform::Status CheckRoot() {
  struct stat st;
  if (::lstat(kUciWorkspaceRoot, &st) != 0) return platform::PathError("lstat", kUciWorkspaceRoot, errno);
  if (!S_ISDIR(st.st_mode)) return platform::PathError("open", kUciWorkspaceRoot, ENOTDIR);
  return {};
}

}  // namespace

platform::Result<UciWorkspace> UciWorkspace::Open(const std::string& settings_file) {
  if (auto made = platform::MakeDirs(kUciWorkspaceRoot, 0700); !made) return made.err();
  if (auto root = CheckRoot(); !root) return root.err();
  SweepUciWorkspaces();
  std::string tmp = std::string(kUciWorkspaceRoot) + "/.new-XXXXXX";
  if (!::mkdtemp(tmp.data())) return platform::PathError("mkdtemp", tmp, errno);
  const std::string suffix = tmp.substr(tmp.size() - 6);
  const std::string folder = std::string(kUciWorkspaceRoot) + "/" + std::string(kPrefix) + suffix;
  UciWorkspace ws(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), tmp,
                  std::string(kUCIPackage) + "_" + suffix);
  auto failed = [&](const char* op, const std::string& path) { return platform::PathError(op, path, errno); };
  if (ws.fd_ < 0 || ::flock(ws.fd_, LOCK_EX | LOCK_NB) != 0) return failed("lock", tmp);
  for (const std::string& dir : {ws.live(), ws.copy()})
    if (::mkdir(dir.c_str(), 0700) != 0) return failed("mkdir", dir);
  const std::string link = ws.live() + "/" + ws.package_;
  if (::symlink(settings_file.c_str(), link.c_str()) != 0) return failed("symlink", link);
  if (::rename(tmp.c_str(), folder.c_str()) != 0) return failed("rename", tmp);
  ws.folder_ = folder;
  return ws;
}

UciWorkspace::UciWorkspace(UciWorkspace&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      package_(std::move(other.package_)) {
  other.folder_.clear();
}

UciWorkspace& UciWorkspace::operator=(UciWorkspace&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
    package_ = std::move(other.package_);
    other.folder_.clear();
  }
  return *this;
}

UciWorkspace::~UciWorkspace() { Close(); }

void UciWorkspace::Close() {
  // Removed while still locked: no sweep takes it for a dead one's meanwhile.
  if (!folder_.empty()) {
    ::unlink(staged().c_str());
    platform::RemoveTree(folder_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  folder_.clear();
}

std::vector<std::string> UciWorkspace::Args(const std::string& confdir, std::initializer_list<std::string> rest) {
  std::vector<std::string> args = {"-c", confdir};
  args.insert(args.end(), rest);
  return args;
}

void SweepUciWorkspaces() {
  if (!CheckRoot()) return;
  DIR* dir = ::opendir(kUciWorkspaceRoot);
  if (!dir) return;
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(dir)) {
    // Only the program's own folders: whatever else is there is not its to remove.
    const std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix) && !name.starts_with(kEarlierPrefix)) continue;
    const std::string folder = std::string(kUciWorkspaceRoot) + "/" + std::string(name);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Free: its owner is gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) dead.push_back(std::string(name));
    ::close(fd);
  }
  ::closedir(dir);
  for (const auto& name : dead) {
    // The lines it staged, under the name its folder's tells.
    if (name.starts_with(kPrefix))
      ::unlink((std::string(kUciSaveFolder) + "/" + std::string(kUCIPackage) + "_" + name.substr(kPrefix.size())).c_str());
    platform::RemoveTree(std::string(kUciWorkspaceRoot) + "/" + name);
  }
}

std::string UciFailureText(const platform::CommandResult& run) {
  std::string text = run.error ? run.error->text : "";
  for (const std::string& line : platform::Lines(run.output))
    if (line.starts_with("uci: ")) text += (text.empty() ? "" : ": ") + line;
  return text;
}

}  // namespace vexa::router::service
