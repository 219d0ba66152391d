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

}  // namespace vexa::router::secureconfig
