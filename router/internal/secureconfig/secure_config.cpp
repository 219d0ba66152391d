#include "router/internal/secureconfig/secure_config.h"

#include "router/internal/platform/files.h"
#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureconfig/sealing.h"
#include "router/internal/secureconfig/seed.h"

namespace vexa::router::secureconfig {

namespace {

constexpr const char* kBadKey = "secure_config_bad_key";

platform::Result<Key> FileKey(const std::string& key_ref, const std::string& token) {
  auto seed = EnsureSeed(SeedPath(key_ref), kBadKey);
  if (!seed) return seed.err();
  return DeriveKey(*seed, "config", token);
}

}  // namespace

std::string SeedPath(const std::string& key_ref) {
  auto slash = key_ref.find_last_of('/');
  if (slash == std::string::npos) return ".local.key";
  return key_ref.substr(0, slash + 1) + ".local.key";
}

platform::Result<std::string> Encrypt(std::string_view data, const std::string& key_ref, const std::string& token) {
  auto key = FileKey(key_ref, token);
  if (!key) return key.err();
  auto blob = Seal(*key, data);
  if (!blob) return blob.err();
  return std::string(kFilePrefix) + Base64Encode(*blob) + "\n";
}

platform::Result<std::string> Decrypt(std::string_view data, const std::string& key_ref, const std::string& token) {
  std::string trimmed = platform::TrimSpace(data);
  if (!std::string_view(trimmed).starts_with(kFilePrefix)) return std::string(data);
  auto blob = Base64Decode(std::string_view(trimmed).substr(kFilePrefix.size()));
  if (!blob) return blob.err();
  auto key = FileKey(key_ref, token);
  if (!key) return key.err();
  auto plain = Open(*key, *blob);
  if (!plain) return platform::fail("secure_config_decrypt_failed");
  return *plain;
}

platform::Result<std::string> ReadFile(const std::string& path, const std::string& key_ref, const std::string& token) {
  auto data = platform::ReadFile(path);
  if (!data) return data.err();
  return Decrypt(*data, key_ref, token);
}

platform::Status WriteFile(const std::string& path, const std::string& key_ref, const std::string& token,
                           std::string_view data) {
  auto sealed = Encrypt(data, key_ref, token);
  if (!sealed) return sealed.err();
  return platform::WriteFileAtomic(path, *sealed, 0644);
}

}  // namespace vexa::router::secureconfig
