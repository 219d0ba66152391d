#include "router/internal/service/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureuci/secure_uci.h"
#include "router/internal/service/uci_show.h"

namespace vexa::router::service {

namespace {

using platform::TrimSpace;

std::string OptionPath(const std::string& option) { return std::string(kUCISection) + "." + option; }

// The operations open on this thread, innermost first: one per store.
thread_local SettingsStore::View* open_views = nullptr;

// The package's file.
constexpr const char* kPackageFile = "/etc/config/mihomo";
// uci's own save folder, where everyone else stages changes until the commit.
constexpr const char* kSharedStaging = "/tmp/.uci";
// This program's changes, each in a save folder of its own there until its
// commit: "c-XXXXXX", locked by its writer for as long as the change lives.
// RAM, as /tmp/.uci is: a reboot clears both.
constexpr const char* kOwnStaging = "/var/run/mihomo-uci";
constexpr std::string_view kChangePrefix = "c-";
// In a change's folder while its lines are in /tmp/.uci for its commit.
constexpr const char* kPublishedMark = "published";
// Held from a change's move into /tmp/.uci until its commit has ended, so
// the program's processes commit one at a time and none takes another's
// lines for someone else's. Waited for as uci waits for its own lock of the
// file it commits: a holder keeps it for one commit, milliseconds.
constexpr const char* kCommitLock = "/var/lock/mihomo-uci.lock";
// The longest argument the kernel passes to a program (MAX_ARG_STRLEN, its
// terminating zero included).
constexpr size_t kMaxArgument = 128 * 1024 - 1;

std::string StagedFile(const std::string& folder) { return folder + "/" + std::string(kUCIPackage); }

// This thread's change in progress: its store and its save folder, locked.
struct Change {
  SettingsStore* store = nullptr;
  int fd = -1;
  std::string folder;
  ~Change() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local Change change;

void RemoveChangeFolder(const std::string& folder) { platform::RemoveTree(folder); }

// A new save folder, locked before its name can be seen: made under a name
// no sweep looks at, then renamed. The folder's descriptor holds the lock.
platform::Result<int> NewChangeFolder(std::string& folder) {
  if (auto made = platform::MakeDirs(kOwnStaging, 0700); !made) return made.err();
  std::string tmp = std::string(kOwnStaging) + "/.new-XXXXXX";
  if (!::mkdtemp(tmp.data())) return platform::PathError("mkdtemp", tmp, errno);
  int fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  folder = std::string(kOwnStaging) + "/" + std::string(kChangePrefix) + tmp.substr(tmp.size() - 6);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), folder.c_str()) != 0) {
    auto err = platform::PathError("stage", tmp, errno);
    if (fd >= 0) ::close(fd);
    ::rmdir(tmp.c_str());
    return err;
  }
  return fd;
}

// What a change staged: the file uci wrote in its folder ("" when none).
platform::Result<std::string> ChangeLines(const std::string& folder) {
  auto text = platform::ReadFile(StagedFile(folder));
  if (!text && text.err().sys_errno == ENOENT) return std::string();
  return text;
}

// uci's file of staged changes of mihomo in /tmp/.uci, opened and locked as
// uci locks it (exclusively while it appends to, empties or rewrites it).
// Never through a link, never a FIFO: /tmp is everyone's.
platform::Result<int> LockSharedStaging(bool create) {
  const std::string path = StagedFile(kSharedStaging);
  if (create && ::mkdir(kSharedStaging, 0755) != 0 && errno != EEXIST)
    return platform::PathError("mkdir", kSharedStaging, errno);
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return platform::PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return platform::PathError("open", path, EINVAL);
  }
  if (::flock(fd, LOCK_EX) != 0) {
    auto err = platform::PathError("lock", path, errno);
    ::close(fd);
    return err;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A change's lines appended to /tmp/.uci for its commit, but only to an
// empty file: anything staged there already is someone else's, and uci's
// commit would publish it with ours. Its folder is marked first, so a sweep
// takes the lines back should the writer be killed before its commit ends.
platform::Status PublishLines(const std::string& folder, std::string_view lines) {
  auto fd = LockSharedStaging(/*create=*/true);
  if (!fd) return fd.err();
  const std::string path = StagedFile(kSharedStaging);
  const std::string mark = folder + "/" + kPublishedMark;
  struct stat st;
  platform::Status published;
  int marked = -1;
  if (::fstat(*fd, &st) != 0) {
    published = platform::PathError("stat", path, errno);
  } else if (st.st_size > 0) {
    published = platform::Fail(kStagedByOthers, std::string(kUCIPackage));
  } else if ((marked = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) < 0) {
    published = platform::PathError("open", mark, errno);
  } else if (!WriteAll(*fd, lines)) {
    // A full /tmp: what got in goes, the file was empty before.
    published = platform::PathError("write", path, errno);
    (void)!::ftruncate(*fd, 0);
  }
  if (marked >= 0) ::close(marked);
  ::close(*fd);
  return published;
}

// A change's lines taken back out of /tmp/.uci after a commit that did not
// take them: only while the file still begins with them (a commit that got
// as far as emptying it has taken them, and what others staged after them stays).
void TakeBackLines(std::string_view lines) {
  if (lines.empty()) return;
  auto fd = LockSharedStaging(/*create=*/false);
  if (!fd) return;
  auto text = platform::ReadAll(*fd, StagedFile(kSharedStaging), 16 << 20);
  if (text && text->starts_with(lines)) {
    const std::string rest = text->substr(lines.size());
    (void)!::ftruncate(*fd, 0);
    (void)!::pwrite(*fd, rest.data(), rest.size(), 0);
  }
  ::close(*fd);
}

// The commit lock, held while the result lives (its descriptor holds it).
platform::Result<int> LockCommits() {
  int fd = ::open(kCommitLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && platform::MakeDirs(platform::DirOf(kCommitLock), 0755))
    fd = ::open(kCommitLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::PathError("open", kCommitLock, errno);
  int locked;
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    auto err = platform::PathError("lock", kCommitLock, errno);
    ::close(fd);
    return err;
  }
  return fd;
}

// The folders of changes whose writers are gone (killed before their
// commit), removed; the lines of one killed between its move into /tmp/.uci
// and its commit are taken back. Run under the commit lock.
void SweepDeadChanges() {
  DIR* dir = ::opendir(kOwnStaging);
  if (!dir) return;
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kChangePrefix)) continue;
    std::string folder = std::string(kOwnStaging) + "/" + std::string(name);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat st;
      if (::stat((folder + "/" + kPublishedMark).c_str(), &st) == 0)
        if (auto lines = ChangeLines(folder)) TakeBackLines(*lines);
      dead.push_back(std::move(folder));
    }
    ::close(fd);
  }
  ::closedir(dir);
  for (const auto& folder : dead) RemoveChangeFolder(folder);
}

// Ends this thread's change, whichever store made it: its folder goes.
void CloseChange() {
  if (change.fd >= 0) {
    RemoveChangeFolder(change.folder);
    ::close(change.fd);
  }
  change.store = nullptr;
  change.fd = -1;
  change.folder.clear();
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
  shared_ = store.OpenView() != nullptr;
  if (!shared_) open_views = this;
}

SettingsStore::View::View(SettingsStore& store, Detached) : store_(&store), outer_(nullptr) {
  detached_ = true;
}

SettingsStore::View::~View() {
  if (detached_ || shared_) return;
  open_views = outer_;
  // A change set here and never committed is dropped. One this view took no
  // part in (a reading step opened between another change's sets and its
  // commit) stays open.
  if (unsaved_) store_->EndChange();
}

SettingsStore::View* SettingsStore::OpenView() {
  for (View* op = open_views; op; op = op->outer_)
    if (op->store_ == this && !op->shared_) return op;
  return nullptr;
}

std::vector<std::string> SettingsStore::UCIArgs(std::initializer_list<std::string> args) {
  std::vector<std::string> all = {"-q"};
  if (change.store == this && change.fd >= 0) all.insert(all.end(), {"-P", change.folder});
  all.insert(all.end(), args);
  return all;
}

platform::Status SettingsStore::Load(const Context& ctx, View& op) {
  if (op.loaded_) return {};
  if (auto ended = ctx.Err()) return platform::Fail(kSettingsReadFailed, ended->text);
  auto shown = runner_.Output(ctx, "uci", UCIArgs({"show", std::string(kUCIPackage)}));
  std::vector<UciShowEntry> entries;
  if (!shown.ok()) {
    // uci fails on a package that does not exist: then there are no
    // settings, and every option takes its default. Anything else failed.
    struct stat st;
    const bool absent = !ctx.Done() && ::lstat(kPackageFile, &st) != 0 && errno == ENOENT;
    if (!absent) return platform::Fail(kSettingsReadFailed, shown.error->text);
  } else {
    auto parsed = ParseUciShowReply(shown.output, kUCIPackage);
    if (!parsed) return platform::Fail(kSettingsReadFailed, "uci show: malformed reply");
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

void SettingsStore::Refresh() {
  if (View* op = OpenView()) op->loaded_ = false;
}

platform::Result<std::optional<std::string>> SettingsStore::Stored(const Context& ctx, const std::string& option) {
  View* op = OpenView();
  if (!op) {
    View own(*this, View::Detached{});
    return StoredIn(ctx, own, option);
  }
  return StoredIn(ctx, *op, option);
}

platform::Result<std::optional<std::string>> SettingsStore::StoredIn(const Context& ctx, View& op,
                                                                    const std::string& option) {
  if (auto loaded = Load(ctx, op); !loaded) return loaded.err();
  auto it = op.options_.find(option);
  if (it == op.options_.end()) return std::optional<std::string>();
  return std::optional<std::string>(TrimSpace(it->second.text));
}

platform::CommandResult SettingsStore::GetOption(const Context& ctx, const std::string& option) {
  View* op = OpenView();
  if (!op) return runner_.Output(ctx, "uci", UCIArgs({"get", OptionPath(option)}));
  if (auto loaded = Load(ctx, *op); !loaded) return {"", loaded.err()};
  auto it = op->options_.find(option);
  if (it == op->options_.end()) return {"", platform::Fail("uci: Entry not found")};
  return {TrimSpace(it->second.text), std::nullopt};
}

platform::Status SettingsStore::BeginChange() {
  if (change.store == this && change.fd >= 0) return {};
  CloseChange();
  auto fd = NewChangeFolder(change.folder);
  if (!fd) {
    change.folder.clear();
    return fd.err();
  }
  change.store = this;
  change.fd = *fd;
  return {};
}

void SettingsStore::EndChange() {
  if (change.store == this) CloseChange();
}

bool SettingsStore::Unchanged(View& op, const std::string& option, const std::string& plain,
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

platform::Result<std::string> SettingsStore::Read(const Context& ctx, const std::string& option,
                                                  const std::string& def) {
  auto value = Stored(ctx, option);
  if (!value) return value.err();
  if (!*value || (*value)->empty()) return def;
  if (!secureuci::IsSensitiveKey(option)) return std::move(**value);
  std::string token;
  if (TrimSpace(option) != "token") {
    auto t = ReadToken(ctx);
    if (!t) return t.err();
    token = std::move(*t);
  }
  auto plain = secureuci::DecryptValue(option, **value, token);
  return plain ? *plain : def;
}

platform::Result<std::string> SettingsStore::ReadToken(const Context& ctx) {
  auto value = Stored(ctx, "token");
  if (!value) return value.err();
  if (!*value || (*value)->empty()) return std::string();
  auto plain = secureuci::DecryptValue("token", **value, "");
  // A token that does not open is still the key context of the other sealed
  // options, and what a login compares the offered token with.
  return plain ? *plain : std::move(**value);
}

platform::Status SettingsStore::WriteUCI(const Context& ctx, const Pairs& pairs) {
  // A write that fails drops the change it is part of: its caller commits
  // nothing, and the operation reads the package afresh.
  auto failed = [&](platform::Error e) -> platform::Status {
    EndChange();
    if (View* op = OpenView()) {
      op->unsaved_ = false;
      op->loaded_ = false;
    }
    return e;
  };
  for (size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (OptionPath(pairs[i]).size() + 1 + pairs[i + 1].size() > kMaxArgument)
      return failed(platform::Fail(kSettingsValueTooLarge, pairs[i]));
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
    auto stored_token = ReadToken(ctx);
    if (!stored_token) return failed(stored_token.err());
    token = std::move(*stored_token);
  }

  View* op = OpenView();
  // Without the package read there is nothing to compare with: every option is set.
  const bool comparable = op && Load(ctx, *op);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& option = pairs[i];
    std::string value = pairs[i + 1];
    if (comparable && Unchanged(*op, option, value, token)) continue;
    if (secureuci::IsSensitiveKey(option)) {
      auto sealed = secureuci::EncryptValue(option, value, token);
      if (!sealed) return failed(sealed.err());
      value = std::move(*sealed);
    }
    if (OptionPath(option).size() + 1 + value.size() > kMaxArgument)
      return failed(platform::Fail(kSettingsValueTooLarge, option));
    if (auto begun = BeginChange(); !begun) return failed(begun.err());
    // One argument, no shell: the value needs no quoting.
    if (auto set = runner_.Run(ctx, "uci", UCIArgs({"set", OptionPath(option) + "=" + value})); !set)
      return failed(set.err());
    if (op) {
      if (comparable) op->options_[option] = {value, true};
      op->unsaved_ = true;
    }
  }
  return {};
}

platform::Status SettingsStore::CommitUCI(const Context& ctx) {
  View* op = OpenView();
  // Nothing of ours staged: nothing to commit, and others' changes are theirs.
  if (change.store != this || change.fd < 0) return {};
  auto committed = CommitChange(ctx);
  EndChange();
  if (op) {
    op->unsaved_ = false;
    // What the view took from the dropped change is gone from the package.
    if (!committed) op->loaded_ = false;
  }
  return committed;
}

platform::Status SettingsStore::CommitChange(const Context& ctx) {
  auto lock = LockCommits();
  if (!lock) return lock.err();
  SweepDeadChanges();
  auto lines = ChangeLines(change.folder);
  platform::Status committed;
  if (!lines) {
    committed = lines.err();
  } else if (lines->empty()) {
    // nothing staged
  } else if (committed = PublishLines(change.folder, *lines); committed) {
    committed = runner_.Run(ctx, "uci", {"-q", "commit", std::string(kUCIPackage)});
    // Not taken by uci (it failed, or never ran for a caller who left): the
    // lines go, so no one reads them as current or commits them later.
    if (!committed) TakeBackLines(*lines);
  }
  ::close(*lock);
  return committed;
}

platform::Status SettingsStore::ClearAccountMigrationPending(const Context& ctx) {
  if (auto w = WriteUCI(ctx, {"account_migration_pending", "0"}); !w) return w;
  return CommitUCI(ctx);
}

platform::Status SettingsStore::ClearPlanFields(const Context& ctx) {
  Pairs pairs;
  for (size_t i = 0; i < kClearedPlanFieldCount; ++i) {
    pairs.emplace_back(kPlanStateKeys[i]);
    pairs.emplace_back();
  }
  return WriteUCI(ctx, pairs);
}

platform::Result<Pairs> SettingsStore::SnapshotLoginState(const Context& ctx) {
  return Snapshot(*this, ctx, kLoginStateKeys);
}
platform::Result<Pairs> SettingsStore::SnapshotPlanState(const Context& ctx) {
  return Snapshot(*this, ctx, kPlanStateKeys);
}

platform::Status SettingsStore::RestoreLoginState(const Context& ctx, const Pairs& pairs) {
  if (pairs.empty()) return {};
  if (auto w = WriteUCI(ctx, pairs); !w) return w;
  return CommitUCI(ctx);
}

platform::Status SettingsStore::RestorePlanState(const Context& ctx, const Pairs& pairs) {
  return RestoreLoginState(ctx, pairs);
}

void SettingsStore::MigrateSensitiveUCI(const Context& ctx) {
  Pairs pairs;
  for (const auto& option : secureuci::SensitiveKeys()) {
    auto read = GetOption(ctx, option);
    if (!read.ok() || read.output.empty() || secureuci::IsEncryptedValue(read.output)) continue;
    // What cannot be read is sealed at a later run.
    auto plain = this->Read(ctx, option, "");
    if (!plain || plain->empty()) continue;
    pairs.push_back(option);
    pairs.push_back(std::move(*plain));
  }
  if (pairs.empty()) return;
  // A plain token is among the pairs whenever it was stored in plain text,
  // so the other options are sealed under it.
  if (!WriteUCI(ctx, pairs)) return;
  (void)CommitUCI(ctx);
}

CredentialState SettingsStore::ReadCredentialState(const Context& ctx) {
  auto email_read = GetOption(ctx, "email");
  auto token_read = GetOption(ctx, "token");
  std::string email = TrimSpace(email_read.output);
  std::string token = TrimSpace(token_read.output);
  if (email.empty() && token.empty()) {
    bool section;
    if (View* op = OpenView(); op && Load(ctx, *op)) section = op->section_;
    else section = runner_.Output(ctx, "uci", UCIArgs({"show", std::string(kUCISection)})).ok();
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

std::string SettingsReads::operator()(const std::string& option, const std::string& def) {
  if (failed_) return def;
  auto value = store_.Read(ctx_, option, def);
  if (!value) {
    failed_ = value.err();
    return def;
  }
  return std::move(*value);
}

std::string SettingsReads::Token() {
  if (failed_) return "";
  auto value = store_.ReadToken(ctx_);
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

std::string UnixNowText(platform::Clock& clock) {
  return std::to_string(std::chrono::system_clock::to_time_t(clock.Now()));
}

}  // namespace vexa::router::service
