#include "router/internal/service/profile_store.h"

#include <sys/stat.h>

#include <optional>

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

bool ProfileStore::patchConfig(const Context& ctx, const lifecycleConfig& cfg) {
  auto write = [&](const std::string& patched) {
    return secureconfig::WriteFile(cfg.ConfigPath, cfg.ConfigPath, cfg.Token, patched).ok();
  };
  if (auto stored = secureconfig::ReadFile(cfg.ConfigPath, cfg.ConfigPath, cfg.Token)) {
    if (auto patched = patchUsableConfig(*stored, cfg)) return write(*patched);
  }
  // The last good copy stays as it is; only the profile is rewritten from it.
  if (auto backup = secureconfig::ReadFile(cfg.BackupFile, cfg.ConfigPath, cfg.Token)) {
    if (auto patched = patchUsableConfig(*backup, cfg)) return write(*patched);
  }
  return false;
}

void ProfileStore::updateAPIFromConfig(const Context& ctx, const lifecycleConfig& cfg) {
  if (!FileExists(cfg.ConfigPath)) return;
  std::string address = parseConfigValue(ctx, cfg.ConfigPath, "external-controller");
  std::string secret = parseConfigValue(ctx, cfg.ConfigPath, "secret");
  if (!address.empty()) (void)settings_.writeUCI(ctx, {"api_addr", address});
  if (!secret.empty()) (void)settings_.writeUCI(ctx, {"api_secret", secret});
  (void)settings_.commitUCI(ctx);
}

std::string ProfileStore::parseConfigValue(const Context&, const std::string& path, const std::string& key) {
  // Without the token the profile cannot be opened: no value, so nothing is stored from it.
  auto token = settings_.readToken(Context::Background());
  if (!token) return "";
  auto text = secureconfig::ReadFile(path, path, *token);
  if (!text) return "";
  // Lines end as YAML ends them: a lone "\r" too, so a value never runs on
  // into the next key ("127.0.0.1:9090\rsecret: s" is an address and a secret).
  const std::string prefix = key + ":";
  std::optional<std::string> value;
  forEachProfileLine(*text, [&](std::string_view line, std::string_view) {
    std::string_view trimmed = platform::TrimSpaceView(line);
    if (!value && trimmed.starts_with(prefix))
      value = StripQuotes(platform::TrimSpaceView(trimmed.substr(prefix.size())));
  });
  return value.value_or("");
}

platform::Status ProfileStore::setConfigMode(const Context& ctx, const std::string& profile_path,
                                             const std::string& mode) {
  auto text = readFileRaw(ctx, profile_path);
  if (!text && text.error() == kSettingsReadFailed) return text.err();
  if (!text || text->empty()) return platform::fail("config_missing");
  std::string updated = replaceOrPrepend(*text, "mode", "mode: " + mode);
  if (!isUsableMihomoProfile(updated)) return platform::fail("config_profile_invalid");
  if (!writeFileRaw(ctx, profile_path, updated)) return platform::fail("config_write_failed");
  return {};
}

platform::Result<std::string> ProfileStore::readFileRaw(const Context& ctx, const std::string& path) {
  auto token = settings_.readToken(ctx);
  if (!token) return token.err();
  return secureconfig::ReadFile(path, path, *token);
}

bool ProfileStore::writeFileRaw(const Context& ctx, const std::string& path, const std::string& text) {
  // Never sealed under a token that could not be read.
  auto token = settings_.readToken(ctx);
  return token && secureconfig::WriteFile(path, path, *token, text).ok();
}

}  // namespace vexa::router::service
