#include "router/internal/service/profile_store.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/service/profile_patch.h"

namespace vexa::router::service {

namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string StripQuotes(std::string_view v) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

platform::Status WritePatchedProfile(std::string_view profile, const LifecycleConfig& cfg) {
  if (!WriteUsableConfig(profile, cfg, [](std::string_view) {})) return platform::Fail("config_profile_invalid");
  secureconfig::FileWriter stored(cfg.config_path, cfg.config_path, cfg.token);
  (void)WriteUsableConfig(profile, cfg, [&](std::string_view piece) { stored.Append(piece); });
  return stored.Commit();
}

platform::Status ProfileStore::PatchConfig(const Context& ctx, const LifecycleConfig& cfg) {
  auto patched = [&](std::string_view profile) -> platform::Status {
    if (auto written = WritePatchedProfile(profile, cfg); !written)
      return platform::Fail("config_write_failed", written.error());
    return {};
  };
  if (auto stored = secureconfig::ReadFile(cfg.config_path, cfg.config_path, cfg.token)) {
    if (WriteUsableConfig(*stored, cfg, [](std::string_view) {})) return patched(*stored);
  }
  // The last good copy stays as it is; only the profile is rewritten from it.
  auto backup = secureconfig::ReadFile(cfg.backup_file, cfg.config_path, cfg.token);
  if (!backup) return backup.err();
  if (!WriteUsableConfig(*backup, cfg, [](std::string_view) {})) return platform::Fail("config_profile_invalid");
  return patched(*backup);
}

platform::Status ProfileStore::UpdateAPIFromConfig(const Context& ctx, const LifecycleConfig& cfg) {
  if (!FileExists(cfg.config_path)) return {};
  auto values = ParseConfigValues(ctx, cfg.config_path, {"external-controller", "secret"});
  Pairs pairs;
  if (!values[0].empty()) pairs.insert(pairs.end(), {"api_addr", values[0]});
  if (!values[1].empty()) pairs.insert(pairs.end(), {"api_secret", values[1]});
  if (pairs.empty()) return {};
  if (auto written = settings_.WriteUCI(ctx, pairs); !written) return written;
  return settings_.CommitUCI(ctx);
}

std::string ProfileStore::ParseConfigValue(const Context& ctx, const std::string& path, const std::string& key) {
  return ParseConfigValues(ctx, path, {key})[0];
}

// One walk over the profile as it is read, for all keys at once: a line is
// looked at as its bytes go by, and only a line that begins with a key still
// wanted is kept, from the key on. Lines end as YAML ends them: a lone "\r"
// too, so a value never runs on into the next key ("127.0.0.1:9090\rsecret:
// s" is an address and a secret).
std::vector<std::string> ProfileStore::ParseConfigValues(const Context&, const std::string& path,
                                                         const std::vector<std::string>& keys) {
  std::vector<std::string> prefixes;
  for (const auto& key : keys) prefixes.push_back(key + ":");
  std::vector<std::optional<std::string>> found(keys.size());
  std::string line;      // the line from its first byte that is not white space
  bool dropped = false;  // the line begins with no key still wanted
  auto end_line = [&] {
    std::string_view trimmed = platform::TrimSpaceView(line);
    for (size_t i = 0; i < keys.size() && !dropped; ++i) {
      if (!found[i] && trimmed.starts_with(prefixes[i]))
        found[i] = StripQuotes(platform::TrimSpaceView(trimmed.substr(prefixes[i].size())));
    }
    line.clear();
    dropped = false;
  };
  auto still_wanted = [&] {
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& p = prefixes[i];
      if (!found[i] && (line.size() >= p.size() ? line.starts_with(p) : p.starts_with(line))) return true;
    }
    return false;
  };
  std::vector<std::string> values(keys.size());
  // Without the token the profile cannot be opened: no value, so nothing is stored from it.
  auto token = settings_.ReadToken(Context::Background());
  if (!token) return values;
  auto read = secureconfig::ReadFileTo(path, path, *token, [&](std::string_view piece) {
    for (char c : piece) {
      if (c == '\n' || c == '\r') {
        end_line();
        continue;
      }
      if (dropped || (line.empty() && platform::IsSpace(c))) continue;
      line.push_back(c);
      if (line.size() <= 64 && !still_wanted()) dropped = true;
    }
  });
  end_line();
  // Nothing read counts until the whole file has been read and opened.
  if (!read) return values;
  for (size_t i = 0; i < keys.size(); ++i) values[i] = found[i].value_or("");
  return values;
}

platform::Status ProfileStore::SetConfigMode(const Context& ctx, const std::string& profile_path,
                                             const std::string& mode) {
  auto text = ReadFileRaw(ctx, profile_path);
  if (!text && text.error() == kSettingsReadFailed) return text.err();
  if (!text || text->empty()) return platform::Fail("config_missing");
  std::string updated = ReplaceOrPrepend(*text, "mode", "mode: " + mode);
  if (!IsUsableMihomoProfile(updated)) return platform::Fail("config_profile_invalid");
  if (auto written = WriteFileRaw(ctx, profile_path, updated); !written)
    return platform::Fail("config_write_failed", written.error());
  return {};
}

platform::Result<std::string> ProfileStore::ReadFileRaw(const Context& ctx, const std::string& path) {
  auto token = settings_.ReadToken(ctx);
  if (!token) return token.err();
  return secureconfig::ReadFile(path, path, *token);
}

platform::Status ProfileStore::WriteFileRaw(const Context& ctx, const std::string& path, const std::string& text) {
  auto token = settings_.ReadToken(ctx);
  if (!token) return token.err();
  return secureconfig::WriteFile(path, path, *token, text);
}

}  // namespace vexa::router::service
