// Sealed UCI values: whatever a settings file holds is read without harm, a
// value nobody sealed never opens, a sealed value opens to what was sealed,
// and a value altered by one bit, or read under another account, never opens.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureuci/secure_uci.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router;
using secureuci::kValuePrefix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VEXA_UCI_SEED_PATH", (vexa::fuzz::scratch_dir() + "/uci.key").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const auto keys = secureuci::SensitiveKeys();
  const std::uint8_t pick = in.byte();
  const std::string option = pick < 2 * keys.size() ? keys[pick % keys.size()] : "mode";
  const std::uint32_t flip = (std::uint32_t{in.byte()} << 8) | in.byte();
  const std::string token(in.part());
  const std::string value(in.rest());
  const bool sensitive = secureuci::IsSensitiveKey(option);

  // The input as a stored value: nobody sealed it, so it never opens.
  auto read = secureuci::DecryptValue(option, value, token);
  if (read && sensitive && value.starts_with(kValuePrefix))
    VEXA_FUZZ_CHECK(false, "a value nobody sealed opened: " + value);
  if (read && !(sensitive && value.starts_with(kValuePrefix))) VEXA_FUZZ_CHECK(*read == value, *read);

  auto sealed = secureuci::EncryptValue(option, value, token);
  VEXA_FUZZ_CHECK(sealed.ok(), sealed.ok() ? "" : sealed.error());
  if (!sensitive || value.empty()) {
    VEXA_FUZZ_CHECK(*sealed == value, *sealed);
    return 0;
  }
  VEXA_FUZZ_CHECK(sealed->starts_with(kValuePrefix) && secureuci::IsEncryptedValue(*sealed), *sealed);
  auto opened = secureuci::DecryptValue(option, *sealed, token);
  VEXA_FUZZ_CHECK(opened && *opened == value, *sealed);

  // Under another account's token (the token itself is sealed under the device key alone).
  if (option != "token") {
    VEXA_FUZZ_CHECK(!secureuci::DecryptValue(option, *sealed, token + "x").ok(), *sealed);
  }

  // One bit of the sealed bytes changed.
  const std::string blob = *secureconfig::Base64Decode(std::string_view(*sealed).substr(kValuePrefix.size()));
  std::string bent = blob;
  bent[(flip / 8) % bent.size()] ^= static_cast<char>(1u << (flip % 8));
  auto forged = secureuci::DecryptValue(option, std::string(kValuePrefix) + secureconfig::Base64Encode(bent), token);
  VEXA_FUZZ_CHECK(!forged.ok(), "a sealed value altered by one bit opened");

  // One bit of the stored text changed: it fails, reads as plain text (the
  // prefix is gone), or still carries the very same sealed bytes.
  std::string text = *sealed;
  text[(flip / 8) % text.size()] ^= static_cast<char>(1u << (flip % 8));
  auto altered = secureuci::DecryptValue(option, text, token);
  if (altered && *altered == value) {
    auto same = secureconfig::Base64Decode(std::string_view(text).substr(kValuePrefix.size()));
    VEXA_FUZZ_CHECK(text.starts_with(kValuePrefix) && same && *same == blob, "altered text opened: " + text);
  }
  return 0;
}
