#include "router/internal/service/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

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
thread_local SettingsStore::Operation* open_operations = nullptr;

template <size_t N>
Pairs Snapshot(SettingsStore& svc, const Context& ctx, const std::array<std::string_view, N>& keys) {
  Pairs pairs;
  for (auto key : keys) {
    pairs.emplace_back(key);
    pairs.push_back(svc.readUCI(ctx, std::string(key), ""));
  }
  return pairs;
}

}  // namespace

SettingsStore::Operation::Operation(SettingsStore& store) : store_(&store), outer_(open_operations) {
  shared_ = store.view() != nullptr;
  if (!shared_) open_operations = this;
}

SettingsStore::Operation::~Operation() {
  if (!shared_) open_operations = outer_;
}

SettingsStore::Operation* SettingsStore::view() {
  for (Operation* op = open_operations; op; op = op->outer_)
    if (op->store_ == this && !op->shared_) return op;
  return nullptr;
}

bool SettingsStore::load(const Context& ctx, Operation& op) {
  if (op.loaded_) return true;
  auto shown = runner_.Output(ctx, "uci", {"-q", "show", std::string(kUCIPackage)});
  if (!shown.ok()) return false;
  op.options_.clear();
  op.section_ = false;
  const std::string prefix = std::string(kUCISection) + ".";
  for (auto& entry : parseUciShow(shown.output)) {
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
  return true;
}

void SettingsStore::refresh() {
  if (Operation* op = view()) op->loaded_ = false;
}

platform::CommandResult SettingsStore::getOption(const Context& ctx, const std::string& option) {
  Operation* op = view();
  if (!op) return runner_.Output(ctx, "uci", {"-q", "get", OptionPath(option)});
  if (!load(ctx, *op)) return {"", platform::fail("uci_show_failed")};
  auto it = op->options_.find(option);
  if (it == op->options_.end()) return {"", platform::fail("uci: Entry not found")};
  return {TrimSpace(it->second.text), std::nullopt};
}

bool SettingsStore::unchanged(Operation& op, const std::string& option, const std::string& plain,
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

std::string SettingsStore::readUCI(const Context& ctx, const std::string& option, const std::string& def) {
  auto read = getOption(ctx, option);
  if (!read.ok() || read.output.empty()) return def;
  if (!secureuci::IsSensitiveKey(option)) return read.output;
  std::string token = TrimSpace(option) == "token" ? "" : readUCIToken(ctx);
  auto plain = secureuci::DecryptValue(option, read.output, token);
  return plain ? *plain : def;
}

std::string SettingsStore::readUCIToken(const Context& ctx) {
  auto read = getOption(ctx, "token");
  if (!read.ok() || read.output.empty()) return "";
  auto plain = secureuci::DecryptValue("token", read.output, "");
  // A token that does not open is still the key context of the other sealed
  // options, and what a login compares the offered token with.
  return plain ? *plain : read.output;
}

platform::Status SettingsStore::writeUCI(const Context& ctx, const Pairs& pairs) {
  std::string token;
  bool token_given = false;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == "token") {
      token = pairs[i + 1];
      token_given = true;
      break;
    }
  }
  if (!token_given || token.empty()) token = readUCIToken(ctx);

  Operation* op = view();
  // Without the package read there is nothing to compare with: every option is set.
  const bool comparable = op && load(ctx, *op);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& option = pairs[i];
    std::string value = pairs[i + 1];
    if (comparable && unchanged(*op, option, value, token)) continue;
    if (secureuci::IsSensitiveKey(option)) {
      auto sealed = secureuci::EncryptValue(option, value, token);
      if (!sealed) return sealed.err();
      value = std::move(*sealed);
    }
    // One argument, no shell: the value needs no quoting.
    if (auto set = runner_.Run(ctx, "uci", {"-q", "set", OptionPath(option) + "=" + value}); !set) return set;
    if (op) {
      if (comparable) op->options_[option] = {value, true};
      op->unsaved_ = true;
    }
  }
  return {};
}

platform::Status SettingsStore::commitUCI(const Context& ctx) {
  Operation* op = view();
  if (op && !op->unsaved_) return {};
  auto committed = runner_.Run(ctx, "uci", {"-q", "commit", std::string(kUCIPackage)});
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

Pairs SettingsStore::snapshotLoginState(const Context& ctx) { return Snapshot(*this, ctx, loginStateKeys); }
Pairs SettingsStore::snapshotPlanState(const Context& ctx) { return Snapshot(*this, ctx, planStateKeys); }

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
    std::string plain = readUCI(ctx, option, "");
    if (plain.empty()) continue;
    pairs.push_back(option);
    pairs.push_back(plain);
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
    if (Operation* op = view(); op && load(ctx, *op)) section = op->section_;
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

std::string unixNowText(platform::Clock& clock) {
  return std::to_string(std::chrono::system_clock::to_time_t(clock.Now()));
}

}  // namespace vexa::router::service
