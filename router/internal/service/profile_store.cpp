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

platform::Status writePatchedProfile(std::string_view profile, const lifecycleConfig& cfg) {
  if (!writeUsableConfig(profile, cfg, [](std::string_view) {})) return platform::Fail("config_profile_invalid");
  secureconfig::FileWriter stored(cfg.ConfigPath, cfg.ConfigPath, cfg.Token);
  (void)writeUsableConfig(profile, cfg, [&](std::string_view piece) { stored.Append(piece); });
  return stored.Commit();
}

platform::Status ProfileStore::patchConfig(const Context& ctx, const lifecycleConfig& cfg) {
  auto patched = [&](std::string_view profile) -> platform::Status {
    if (auto written = writePatchedProfile(profile, cfg); !written)
      return platform::Fail("config_write_failed", written.error());
    return {};
  };
  if (auto stored = secureconfig::ReadFile(cfg.ConfigPath, cfg.ConfigPath, cfg.Token)) {
    if (writeUsableConfig(*stored, cfg, [](std::string_view) {})) return patched(*stored);
  }
  // The last good copy stays as it is; only the profile is rewritten from it.
  auto backup = secureconfig::ReadFile(cfg.BackupFile, cfg.ConfigPath, cfg.Token);
  if (!backup) return backup.err();
  if (!writeUsableConfig(*backup, cfg, [](std::string_view) {})) return platform::Fail("config_profile_invalid");
  return patched(*backup);
}

platform::Status ProfileStore::updateAPIFromConfig(const Context& ctx, const lifecycleConfig& cfg) {
  if (!FileExists(cfg.ConfigPath)) return {};
  auto values = parseConfigValues(ctx, cfg.ConfigPath, {"external-controller", "secret"});
  Pairs pairs;
  if (!values[0].empty()) pairs.insert(pairs.end(), {"api_addr", values[0]});
  if (!values[1].empty()) pairs.insert(pairs.end(), {"api_secret", values[1]});
  if (pairs.empty()) return {};
  if (auto written = settings_.writeUCI(ctx, pairs); !written) return written;
  return settings_.commitUCI(ctx);
}

std::string ProfileStore::parseConfigValue(const Context& ctx, const std::string& path, const std::string& key) {
  return parseConfigValues(ctx, path, {key})[0];
}

// One walk over the profile as it is read, for all keys at once: a line is
// looked at as its bytes go by, and only a line that begins with a key still
// wanted is kept, from the key on. Lines end as YAML ends them: a lone "\r"
// too, so a value never runs on into the next key ("127.0.0.1:9090\rsecret:
// s" is an address and a secret).
std::vector<std::string> ProfileStore::parseConfigValues(const Context&, const std::string& path,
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
  auto token = settings_.readToken(Context::Background());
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

platform::Status ProfileStore::setConfigMode(const Context& ctx, const std::string& profile_path,
                                             const std::string& mode) {
  auto text = readFileRaw(ctx, profile_path);
  if (!text && text.error() == kSettingsReadFailed) return text.err();
  if (!text || text->empty()) return platform::Fail("config_missing");
  std::string updated = replaceOrPrepend(*text, "mode", "mode: " + mode);
  if (!isUsableMihomoProfile(updated)) return platform::Fail("config_profile_invalid");
  if (auto written = writeFileRaw(ctx, profile_path, updated); !written)
    return platform::Fail("config_write_failed", written.error());
  return {};
}

platform::Result<std::string> ProfileStore::readFileRaw(const Context& ctx, const std::string& path) {
  auto token = settings_.readToken(ctx);
  if (!token) return token.err();
  return secureconfig::ReadFile(path, path, *token);
}

platform::Status ProfileStore::writeFileRaw(const Context& ctx, const std::string& path, const std::string& text) {
  auto token = settings_.readToken(ctx);
  if (!token) return token.err();
  return secureconfig::WriteFile(path, path, *token, text);
}

}  // namespace vexa::router::service
