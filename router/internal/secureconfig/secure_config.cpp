#include "router/internal/secureconfig/secure_config.h"

#include <optional>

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

// Sealed content: the text after the prefix, or nothing for plain text.
std::optional<std::string_view> SealedPart(std::string_view data) {
  std::string_view trimmed = platform::TrimSpaceView(data);
  if (!trimmed.starts_with(kFilePrefix)) return std::nullopt;
  return trimmed.substr(kFilePrefix.size());
}

platform::Result<std::string> OpenSealed(std::string_view sealed, const std::string& key_ref,
                                         const std::string& token) {
  auto blob = Base64Decode(sealed);
  if (!blob) return blob.err();
  auto key = FileKey(key_ref, token);
  if (!key) return key.err();
  auto plain = Open(*key, *blob);
  if (!plain) return platform::fail("secure_config_decrypt_failed");
  return std::move(*plain);
}

}  // namespace

std::string SeedPath(const std::string& key_ref) {
  auto slash = key_ref.find_last_of('/');
  if (slash == std::string::npos) return ".local.key";
  return key_ref.substr(0, slash + 1) + ".local.key";
}

// Profiles run to megabytes: the sealed text is written into one buffer of
// its final size.
platform::Result<std::string> Encrypt(std::string_view data, const std::string& key_ref, const std::string& token) {
  auto key = FileKey(key_ref, token);
  if (!key) return key.err();
  auto blob = Seal(*key, data);
  if (!blob) return blob.err();
  std::string out;
  platform::ReserveLarge(out, kFilePrefix.size() + 4 * ((blob->size() + 2) / 3) + 2);
  out.append(kFilePrefix);
  Base64Append(out, *blob);
  out.push_back('\n');
  return out;
}

platform::Result<std::string> Decrypt(std::string_view data, const std::string& key_ref, const std::string& token) {
  auto sealed = SealedPart(data);
  if (!sealed) return std::string(data);
  return OpenSealed(*sealed, key_ref, token);
}

platform::Result<std::string> ReadFile(const std::string& path, const std::string& key_ref, const std::string& token) {
  auto data = platform::ReadFile(path);
  if (!data) return data.err();
  auto sealed = SealedPart(*data);
  if (!sealed) return data;  // plain text, handed on as it was read
  return OpenSealed(*sealed, key_ref, token);
}

platform::Status WriteFile(const std::string& path, const std::string& key_ref, const std::string& token,
                           std::string_view data) {
  auto sealed = Encrypt(data, key_ref, token);
  if (!sealed) return sealed.err();
  return platform::WriteFileAtomic(path, *sealed, 0644);
}

}  // namespace vexa::router::secureconfig
