#include "router/internal/secureuci/secure_uci.h"

#include <cstdlib>
#include <optional>

#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureconfig/sealing.h"
#include "router/internal/secureconfig/seed.h"

namespace vexa::router::secureuci {

namespace {

using secureconfig::Key;

constexpr const char* kBadKey = "secure_uci_bad_key";
constexpr const char* kDefaultSeedPath = "/etc/mihomo/.local.key";
const std::vector<std::string> kSensitive = {"api_secret", "email", "plan_id", "sub_url", "token", "userid"};

platform::Result<std::string> Seed() { return secureconfig::EnsureSeed(SeedFilePath(), kBadKey); }

platform::Result<Key> BootstrapKey() {
  auto seed = Seed();
  if (!seed) return seed.err();
  return secureconfig::DeriveKey(*seed, "uci-token", "");
}

platform::Result<Key> TokenKey(const std::string& option, const std::string& token) {
  auto seed = Seed();
  if (!seed) return seed.err();
  return secureconfig::DeriveKey(*seed, "uci-" + option, token);
}

}  // namespace

std::vector<std::string> SensitiveKeys() { return kSensitive; }

bool IsSensitiveKey(std::string_view option) {
  std::string name = platform::TrimSpace(option);
  for (const auto& k : kSensitive)
    if (k == name) return true;
  return false;
}

bool IsEncryptedValue(std::string_view value) {
  return std::string_view(platform::TrimSpace(value)).starts_with(kValuePrefix);
}

std::string SeedFilePath() {
  const char* env = std::getenv("VEXA_UCI_SEED_PATH");
  std::string path = platform::TrimSpace(env ? env : "");
  return path.empty() ? kDefaultSeedPath : path;
}

platform::Result<std::string> EncryptValue(const std::string& option, const std::string& value,
                                           const std::string& token) {
  if (!IsSensitiveKey(option) || value.empty()) return value;
  auto key = option == "token" ? BootstrapKey() : TokenKey(option, token);
  if (!key) return key.err();
  auto blob = secureconfig::Seal(*key, value);
  if (!blob) return blob.err();
  return std::string(kValuePrefix) + secureconfig::Base64Encode(*blob);
}

platform::Result<std::string> DecryptValue(const std::string& option, const std::string& stored,
                                           const std::string& token) {
  if (!IsSensitiveKey(option) || stored.empty() || !std::string_view(stored).starts_with(kValuePrefix))
    return stored;
  auto blob = secureconfig::Base64Decode(std::string_view(stored).substr(kValuePrefix.size()));
  if (!blob) return blob.err();
  // Values sealed under the bootstrap key by older writers still open.
  std::vector<platform::Result<Key>> candidates;
  if (option == "token") {
    candidates.push_back(BootstrapKey());
  } else {
    candidates.push_back(TokenKey(option, token));
    candidates.push_back(BootstrapKey());
  }
  for (const auto& key : candidates) {
    if (!key) continue;
    if (auto plain = secureconfig::Open(*key, *blob)) return *plain;
  }
  return platform::Fail("secure_uci_decrypt_failed");
}

}  // namespace vexa::router::secureuci
