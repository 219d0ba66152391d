#include "router/internal/service/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureuci/secure_uci.h"
#include "router/internal/service/uci_show.h"

namespace vexa::router::service {

namespace {

// Up to `limit` bytes of a /proc file (whose size stat does not tell).
std::string ReadProc(const std::string& path, size_t limit) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  while (text.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether a live process is called `name`, as pidof matches it: by its
// command name or by the last part of its first argument. A zombie has
// ended and does not count.
bool ProcessRuns(std::string_view name) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    const std::string_view pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string dir = "/proc/" + std::string(pid);
    // "PID (COMM) STATE ...": the name may hold blanks and parentheses.
    const std::string stat = ReadProc(dir + "/stat", 4096);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size() ||
        stat[close + 2] == 'Z')
      continue;
    if (std::string_view(stat).substr(open + 1, close - open - 1) == name) {
      found = true;
      break;
    }
    std::string argv0 = ReadProc(dir + "/cmdline", 4096);
    argv0.resize(std::min(argv0.size(), argv0.find('\0')));
    if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
    if (argv0 == name) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

using platform::TrimSpace;

std::string OptionPath(const std::string& option) { return std::string(kUCISection) + "." + option; }

// The operations open on this thread, innermost first: one per store.
thread_local SettingsStore::View* open_views = nullptr;

// The package's file, and where uci keeps its staged changes until the commit.
constexpr const char* kPackageFile = "/etc/config/mihomo";
constexpr const char* kStagedChanges = "/tmp/.uci/mihomo";
// The marks of changes in progress: "mihomo-uci.XXXXXX" in the folder, each
// locked by its writer and listing the options it stages, one a line. The
// folder is in RAM, as uci's staged changes are: a reboot clears both.
constexpr const char* kMarkDir = "/var/lock";
constexpr std::string_view kMarkPrefix = "mihomo-uci.";
// The longest argument the kernel passes to a program (MAX_ARG_STRLEN, its
// terminating zero included).
constexpr size_t kMaxArgument = 128 * 1024 - 1;

bool StagedChanges() {
  struct stat st;
  return ::stat(kStagedChanges, &st) == 0 && st.st_size > 0;
}

// This thread's change in progress: its store and its mark.
struct Change {
  SettingsStore* store = nullptr;
  int fd = -1;
  std::string path;
  std::set<std::string> options;
  ~Change() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local Change change;

// Ends this thread's change, whichever store made it: a committed one's mark
// goes, any other stays for settling (its lock goes with the descriptor).
void CloseChange(bool committed) {
  if (change.fd >= 0) {
    if (committed) ::unlink(change.path.c_str());
    ::close(change.fd);
  }
  change.store = nullptr;
  change.fd = -1;
  change.path.clear();
  change.options.clear();
}

// A new mark, locked before its name can be seen: made under a name no
// settler looks at, then renamed. -1 when /var/lock cannot take it (the
// change is then made unmarked, as before there were marks).
int NewMark(std::string& path) {
  std::string tmp = std::string(kMarkDir) + "/.mihomo-uci-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && platform::MakeDirs(kMarkDir, 0755)) fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  path = std::string(kMarkDir) + "/" + std::string(kMarkPrefix) + tmp.substr(tmp.size() - 6);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Mark {
  int fd;
  std::string path;
};

// The marks of writers that are gone (locked here, to be closed by the
// caller); nothing when a writer is still making its change.
std::optional<std::vector<Mark>> DeadMarks() {
  std::vector<Mark> dead;
  DIR* dir = ::opendir(kMarkDir);
  if (!dir) return dead;
  bool live = false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kMarkPrefix)) continue;
    std::string path = std::string(kMarkDir) + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      live = true;
      break;
    }
    dead.push_back({fd, std::move(path)});
  }
  ::closedir(dir);
  if (!live) return dead;
  for (auto& m : dead) ::close(m.fd);
  return std::nullopt;
}

// The option names a mark lists.
std::set<std::string> MarkedOptions(int fd) {
  std::set<std::string> options;
  std::string text;
  char buf[512];
  for (ssize_t n; text.size() < 65536 && (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
    text.append(buf, static_cast<size_t>(n));
  for (const auto& line : platform::Lines(text))
    if (!line.empty() && line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos)
      options.insert(line);
  return options;
}

template <size_t N>
platform::Result<Pairs> Snapshot(SettingsStore& svc, const Context& ctx, const std::array<std::string_view, N>& keys) {
  SettingsReads read(svc, ctx);
  Pairs pairs;
  for (auto key : keys) {
    pairs.emplace_back(key);
    pairs.push_back(read(std::string(key), ""));
  }
  if (auto ok = read.status(); !ok) return ok.err();
  return pairs;
}

}  // namespace

SettingsStore::View::View(SettingsStore& store) : store_(&store), outer_(open_views) {
  shared_ = store.view() != nullptr;
  if (!shared_) open_views = this;
}

SettingsStore::View::View(SettingsStore& store, Detached) : store_(&store), outer_(nullptr) {
  detached_ = true;
}

SettingsStore::View::~View() {
  if (detached_ || shared_) return;
  open_views = outer_;
  // A change set here and never committed: left for settling to take back.
  // One this view took no part in (a reading step opened between another
  // change's sets and its commit) stays open.
  if (unsaved_) store_->endChange(false);
}

SettingsStore::View* SettingsStore::view() {
  for (View* op = open_views; op; op = op->outer_)
    if (op->store_ == this && !op->shared_) return op;
  return nullptr;
}

platform::Status SettingsStore::load(const Context& ctx, View& op) {
  if (op.loaded_) return {};
  if (auto ended = ctx.Err()) return platform::fail(kSettingsReadFailed, ended->text);
  // A commit that fails here is met again, and reported, at the operation's commit.
  (void)settleStagedChanges(ctx);
  auto shown = runner_.Output(ctx, "uci", {"-q", "show", std::string(kUCIPackage)});
  std::vector<UciShowEntry> entries;
  if (!shown.ok()) {
    // uci fails on a package that does not exist: then there are no
    // settings, and every option takes its default. Anything else failed.
    struct stat st;
    const bool absent = !ctx.Done() && ::lstat(kPackageFile, &st) != 0 && errno == ENOENT;
    if (!absent) return platform::fail(kSettingsReadFailed, shown.error->text);
  } else {
    auto parsed = parseUciShowReply(shown.output, kUCIPackage);
    if (!parsed) return platform::fail(kSettingsReadFailed, "uci show: malformed reply");
    entries = std::move(*parsed);
  }
  op.options_.clear();
  op.section_ = false;
  const std::string prefix = std::string(kUCISection) + ".";
  for (auto& entry : entries) {
    if (entry.name == kUCISection) {
      op.section_ = entry.section;
      continue;
    }
    if (entry.section || !entry.name.starts_with(prefix)) continue;
    std::string text;
    for (size_t i = 0; i < entry.values.size(); ++i) text += (i ? " " : "") + entry.values[i];
    op.options_[entry.name.substr(prefix.size())] = {std::move(text), entry.values.size() == 1};
  }
  op.loaded_ = true;
  return {};
}

platform::Status SettingsStore::settleStagedChanges(const Context& ctx) {
  auto dead = DeadMarks();
  if (!dead) return {};  // a writer is making its change: its commit publishes it
  bool settled = true;
  if (StagedChanges()) {
    std::set<std::string> half_made;
    for (const auto& m : *dead) half_made.merge(MarkedOptions(m.fd));
    for (const auto& option : half_made)
      if (!runner_.Run(ctx, "uci", {"-q", "revert", OptionPath(option)})) settled = false;
  }
  for (auto& m : *dead) {
    if (settled) ::unlink(m.path.c_str());
    ::close(m.fd);
  }
  // What is staged now is no half-made change of ours.
  if (settled && StagedChanges()) return runner_.Run(ctx, "uci", {"-q", "commit", std::string(kUCIPackage)});
  return {};
}

void SettingsStore::refresh() {
  if (View* op = view()) op->loaded_ = false;
}

platform::Result<std::optional<std::string>> SettingsStore::stored(const Context& ctx, const std::string& option) {
  View* op = view();
  if (!op) {
    View own(*this, View::Detached{});
    return storedIn(ctx, own, option);
  }
  return storedIn(ctx, *op, option);
}

platform::Result<std::optional<std::string>> SettingsStore::storedIn(const Context& ctx, View& op,
                                                                    const std::string& option) {
  if (auto loaded = load(ctx, op); !loaded) return loaded.err();
  auto it = op.options_.find(option);
  if (it == op.options_.end()) return std::optional<std::string>();
  return std::optional<std::string>(TrimSpace(it->second.text));
}

platform::CommandResult SettingsStore::getOption(const Context& ctx, const std::string& option) {
  View* op = view();
  if (!op) return runner_.Output(ctx, "uci", {"-q", "get", OptionPath(option)});
  if (auto loaded = load(ctx, *op); !loaded) return {"", loaded.err()};
  auto it = op->options_.find(option);
  if (it == op->options_.end()) return {"", platform::fail("uci: Entry not found")};
  return {TrimSpace(it->second.text), std::nullopt};
}

void SettingsStore::markChange(const std::string& option) {
  if (change.store != this) {
    CloseChange(false);
    change.store = this;
    change.fd = NewMark(change.path);
  }
  if (change.fd < 0 || !change.options.insert(option).second) return;
  const std::string line = option + "\n";
  (void)!::write(change.fd, line.data(), line.size());
}

void SettingsStore::endChange(bool committed) {
  if (change.store == this) CloseChange(committed);
}

bool SettingsStore::unchanged(View& op, const std::string& option, const std::string& plain,
                              const std::string& token) {
  auto it = op.options_.find(option);
  if (it == op.options_.end() || !it->second.single) return false;
  const std::string& stored = it->second.text;
  if (!secureuci::IsSensitiveKey(option) || plain.empty()) return stored == plain;
  // A sealed option is unchanged when its sealed text opens, under the key
  // it would be sealed with now, to the same plain text; a plain one is
  // sealed even when its text is the same.
  if (stored != TrimSpace(stored) || !secureuci::IsEncryptedValue(stored)) return false;
  auto opened = secureuci::DecryptValue(option, stored, TrimSpace(option) == "token" ? "" : token);
  return opened && *opened == plain;
}

platform::Result<std::string> SettingsStore::read(const Context& ctx, const std::string& option,
                                                  const std::string& def) {
  auto value = stored(ctx, option);
  if (!value) return value.err();
  if (!*value || (*value)->empty()) return def;
  if (!secureuci::IsSensitiveKey(option)) return std::move(**value);
  std::string token;
  if (TrimSpace(option) != "token") {
    auto t = readToken(ctx);
    if (!t) return t.err();
    token = std::move(*t);
  }
  auto plain = secureuci::DecryptValue(option, **value, token);
  return plain ? *plain : def;
}

platform::Result<std::string> SettingsStore::readToken(const Context& ctx) {
  auto value = stored(ctx, "token");
  if (!value) return value.err();
  if (!*value || (*value)->empty()) return std::string();
  auto plain = secureuci::DecryptValue("token", **value, "");
  // A token that does not open is still the key context of the other sealed
  // options, and what a login compares the offered token with.
  return plain ? *plain : std::move(**value);
}

platform::Status SettingsStore::writeUCI(const Context& ctx, const Pairs& pairs) {
  // A write that fails ends the change it is part of: its caller commits
  // nothing, and what the change staged is left for settling.
  auto failed = [&](platform::Error e) -> platform::Status {
    endChange(false);
    return e;
  };
  for (size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (OptionPath(pairs[i]).size() + 1 + pairs[i + 1].size() > kMaxArgument)
      return failed(platform::fail(kSettingsValueTooLarge, pairs[i]));
  std::string token;
  bool token_given = false;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == "token") {
      token = pairs[i + 1];
      token_given = true;
      break;
    }
  }
  if (!token_given || token.empty()) {
    // Sealing under a token that could not be read would lock the value away.
    auto stored_token = readToken(ctx);
    if (!stored_token) return failed(stored_token.err());
    token = std::move(*stored_token);
  }

  View* op = view();
  // Without the package read there is nothing to compare with: every option is set.
  const bool comparable = op && load(ctx, *op);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& option = pairs[i];
    std::string value = pairs[i + 1];
    if (comparable && unchanged(*op, option, value, token)) continue;
    if (secureuci::IsSensitiveKey(option)) {
      auto sealed = secureuci::EncryptValue(option, value, token);
      if (!sealed) return failed(sealed.err());
      value = std::move(*sealed);
    }
    if (OptionPath(option).size() + 1 + value.size() > kMaxArgument)
      return failed(platform::fail(kSettingsValueTooLarge, option));
    markChange(option);
    // One argument, no shell: the value needs no quoting.
    if (auto set = runner_.Run(ctx, "uci", {"-q", "set", OptionPath(option) + "=" + value}); !set)
      return failed(set.err());
    if (op) {
      if (comparable) op->options_[option] = {value, true};
      op->unsaved_ = true;
    }
  }
  return {};
}

platform::Status SettingsStore::commitUCI(const Context& ctx) {
  View* op = view();
  if (op && !op->unsaved_) {
    // Nothing set here: what others left staged is settled as at a read,
    // and its commit's failure is this commit's.
    if (!StagedChanges()) return {};
    return settleStagedChanges(ctx);
  }
  auto committed = runner_.Run(ctx, "uci", {"-q", "commit", std::string(kUCIPackage)});
  endChange(committed.ok());
  if (committed && op) op->unsaved_ = false;
  return committed;
}

platform::Status SettingsStore::clearAccountMigrationPending(const Context& ctx) {
  if (auto w = writeUCI(ctx, {"account_migration_pending", "0"}); !w) return w;
  return commitUCI(ctx);
}

platform::Status SettingsStore::clearPlanFields(const Context& ctx) {
  Pairs pairs;
  for (size_t i = 0; i < kClearedPlanFieldCount; ++i) {
    pairs.emplace_back(planStateKeys[i]);
    pairs.emplace_back();
  }
  return writeUCI(ctx, pairs);
}

platform::Result<Pairs> SettingsStore::snapshotLoginState(const Context& ctx) {
  return Snapshot(*this, ctx, loginStateKeys);
}
platform::Result<Pairs> SettingsStore::snapshotPlanState(const Context& ctx) {
  return Snapshot(*this, ctx, planStateKeys);
}

platform::Status SettingsStore::restoreLoginState(const Context& ctx, const Pairs& pairs) {
  if (pairs.empty()) return {};
  if (auto w = writeUCI(ctx, pairs); !w) return w;
  return commitUCI(ctx);
}

platform::Status SettingsStore::restorePlanState(const Context& ctx, const Pairs& pairs) {
  return restoreLoginState(ctx, pairs);
}

void SettingsStore::migrateSensitiveUCI(const Context& ctx) {
  Pairs pairs;
  for (const auto& option : secureuci::SensitiveKeys()) {
    auto read = getOption(ctx, option);
    if (!read.ok() || read.output.empty() || secureuci::IsEncryptedValue(read.output)) continue;
    // What cannot be read is sealed at a later run.
    auto plain = this->read(ctx, option, "");
    if (!plain || plain->empty()) continue;
    pairs.push_back(option);
    pairs.push_back(std::move(*plain));
  }
  if (pairs.empty()) return;
  // A plain token is among the pairs whenever it was stored in plain text,
  // so the other options are sealed under it.
  if (!writeUCI(ctx, pairs)) return;
  (void)commitUCI(ctx);
}

CredentialState SettingsStore::readCredentialState(const Context& ctx) {
  auto email_read = getOption(ctx, "email");
  auto token_read = getOption(ctx, "token");
  std::string email = TrimSpace(email_read.output);
  std::string token = TrimSpace(token_read.output);
  if (email.empty() && token.empty()) {
    bool section;
    if (View* op = view(); op && load(ctx, *op)) section = op->section_;
    else section = runner_.Output(ctx, "uci", {"-q", "show", std::string(kUCISection)}).ok();
    return {"", "", section ? "absent" : "unavailable"};
  }
  CredentialState unavailable{"", "", "unavailable"};
  if (!email_read.ok() || !token_read.ok() || email.empty() || token.empty()) return unavailable;
  auto plain_token = secureuci::DecryptValue("token", token, "");
  if (!plain_token || TrimSpace(*plain_token).empty()) return unavailable;
  auto plain_email = secureuci::DecryptValue("email", email, *plain_token);
  if (!plain_email || TrimSpace(*plain_email).empty()) return unavailable;
  return {*plain_email, *plain_token, "present"};
}

bool SettingsStore::serviceRunning(const Context&) {
  // Read from /proc rather than by starting pidof: the health check asks
  // every minute, and a program start is the dearest thing it does.
  return ProcessRuns("mihomo");
}

std::string SettingsReads::operator()(const std::string& option, const std::string& def) {
  if (failed_) return def;
  auto value = store_.read(ctx_, option, def);
  if (!value) {
    failed_ = value.err();
    return def;
  }
  return std::move(*value);
}

std::string SettingsReads::token() {
  if (failed_) return "";
  auto value = store_.readToken(ctx_);
  if (!value) {
    failed_ = value.err();
    return "";
  }
  return std::move(*value);
}

platform::Status SettingsReads::status() const {
  if (failed_) return *failed_;
  return {};
}

std::string unixNowText(platform::Clock& clock) {
  return std::to_string(std::chrono::system_clock::to_time_t(clock.Now()));
}

}  // namespace vexa::router::service
