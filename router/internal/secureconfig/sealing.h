// The building blocks shared by the encrypted files and the encrypted UCI
// values: random bytes from the kernel, key derivation from the device seed,
// and AES-256-GCM sealing.
//
// A sealed blob is a 12-byte nonce, then the ciphertext with its 16-byte tag;
// no additional authenticated data.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vexa::router::secureconfig {

using Key = std::array<unsigned char, 32>;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// `n` bytes from the operating system's random source.
platform::Result<std::string> RandomBytes(size_t n);

// SHA-256 of "VEXA1987" NUL purpose NUL context NUL base64(seed).
Key DeriveKey(std::string_view seed, std::string_view purpose, std::string_view context);

// Seals with a fresh random nonce.
platform::Result<std::string> Seal(const Key& key, std::string_view plaintext);
// Seals with the given nonce (kNonceSize bytes); the stored formats never
// reuse one, this exists for known-answer checks.
std::string SealWithNonce(const Key& key, std::string_view nonce, std::string_view plaintext);
// The plaintext, or nothing when the blob is too short or key or tag do not match.
std::optional<std::string> Open(const Key& key, std::string_view blob);

// Sealing piece by piece, for content too large to hold twice: the nonce,
// each piece's ciphertext as it comes, then the tag make SealWithNonce's blob.
class Sealer {
 public:
  // The nonce (kNonceSize bytes) goes into `blob`.
  Sealer(const Key& key, std::string_view nonce, std::string& blob);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  void Append(std::string_view plaintext, std::string& blob);
  void Finish(std::string& blob);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Opening piece by piece. What Feed hands out is not authenticated until
// Finish returns true: a reader acts on none of it before.
class Opener {
 public:
  explicit Opener(const Key& key);
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  // The plaintext of the blob's bytes so far, appended to `plaintext`.
  void Feed(std::string_view blob, std::string& plaintext);
  // False when the blob was too short or key or tag do not match.
  bool Finish();

 private:
  void Decrypt(std::string_view body, std::string& plaintext);

  Key key_;
  EVP_CIPHER_CTX* ctx_;
  std::string nonce_;
  std::string held_;  // the last bytes seen, which may be the tag
  bool failed_ = false;
};

}  // namespace vexa::router::secureconfig
