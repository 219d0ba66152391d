// Encrypted files (the stored kernel profile and its copies): any file
// content is read without harm, content nobody sealed never opens, sealed
// content opens to itself, and content altered by one bit, or read under
// another account, never opens.
#include <cstdint>
#include <string>

#include "router/internal/platform/text.h"
#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureconfig/secure_config.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router;
using secureconfig::kFilePrefix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::Input in(data, size);
  const std::string key_ref = vexa::fuzz::scratch_dir() + "/config.yaml";
  const std::uint32_t flip = (std::uint32_t{in.byte()} << 8) | in.byte();
  const std::string token(in.part());
  const std::string content(in.rest());

  auto read = secureconfig::Decrypt(content, key_ref, token);
  // Fed in pieces, content reads as it does whole (the same error included).
  {
    std::string pieces;
    secureconfig::Reader reader(key_ref, token, [&](std::string_view p) { pieces += p; });
    platform::Status status;
    for (size_t at = 0, n = 1; at < content.size() && status; at += n, n = n % 13 + (flip % 5) + 1)
      status = reader.Feed(std::string_view(content).substr(at, n));
    if (status) status = reader.Finish();
    VEXA_FUZZ_CHECK(status.ok() == read.ok(), content);
    if (read) VEXA_FUZZ_CHECK(pieces == *read, content);
    else VEXA_FUZZ_CHECK(status.error() == read.error(), status.error() + " / " + read.error());
  }
  const bool marked = std::string_view(platform::TrimSpace(content)).starts_with(kFilePrefix);
  if (read && marked) VEXA_FUZZ_CHECK(false, "content nobody sealed opened: " + content);
  if (!marked) VEXA_FUZZ_CHECK(read && *read == content, "plain content must read as it is");

  auto sealed = secureconfig::Encrypt(content, key_ref, token);
  VEXA_FUZZ_CHECK(sealed.ok(), sealed.ok() ? "" : sealed.error());
  VEXA_FUZZ_CHECK(sealed->starts_with(kFilePrefix) && sealed->ends_with("\n") &&
                      sealed->find('\n') == sealed->size() - 1,
                  *sealed);
  auto opened = secureconfig::Decrypt(*sealed, key_ref, token);
  VEXA_FUZZ_CHECK(opened && *opened == content, *sealed);
  VEXA_FUZZ_CHECK(!secureconfig::Decrypt(*sealed, key_ref, token + "x").ok(), "opened under another token");

  const std::string_view b64 = std::string_view(*sealed).substr(kFilePrefix.size(), sealed->size() - kFilePrefix.size() - 1);
  const std::string blob = *secureconfig::Base64Decode(b64);
  std::string bent = blob;
  bent[(flip / 8) % bent.size()] ^= static_cast<char>(1u << (flip % 8));
  auto forged = secureconfig::Decrypt(std::string(kFilePrefix) + secureconfig::Base64Encode(bent) + "\n", key_ref, token);
  VEXA_FUZZ_CHECK(!forged.ok(), "sealed content altered by one bit opened");

  std::string text = *sealed;
  text[(flip / 8) % text.size()] ^= static_cast<char>(1u << (flip % 8));
  auto altered = secureconfig::Decrypt(text, key_ref, token);
  if (altered && *altered == content) {
    const std::string trimmed = platform::TrimSpace(text);
    auto same = secureconfig::Base64Decode(std::string_view(trimmed).substr(std::min(trimmed.size(), kFilePrefix.size())));
    VEXA_FUZZ_CHECK(trimmed.starts_with(kFilePrefix) && same && *same == blob, "altered text opened: " + text);
  }
  return 0;
}
