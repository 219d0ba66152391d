// Known answers of the stored formats: seed bytes 00..1f, token "tok123",
// nonce bytes 00..0b. Shared by the unit tests and the cross-built check that
// runs under qemu.
#pragma once

#include <string>

namespace vexa::router::testing {

inline std::string Bytes0To(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

inline constexpr const char* kVectorSeedFile = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
inline constexpr const char* kVectorToken = "tok123";
inline constexpr const char* kVectorFileKey = "0eed7f0418ecf73c5157b167c6e322aea7671553b94582867cbcf6b72b2459d9";
inline constexpr const char* kVectorBootstrapKey = "a12746f3b948b2c117986dc35f28d95fe7d2b426519426382317dd640e39d11d";
inline constexpr const char* kVectorEmailKey = "bc9069fda0e398da4cab442189c210febb7c6ccfbfef90921ee491788bab55f7";
inline constexpr const char* kVectorFilePlain = "mode: rule\n";
inline constexpr const char* kVectorFileSealed = "VEXACFGv1:AAECAwQFBgcICQoLovr1aGX36JtwIz8tCdvEcqdGfbO4u12cS0IL\n";
inline constexpr const char* kVectorTokenSealed = "VEXAUCIv1:AAECAwQFBgcICQoLkQY3dK5KKgIX3QNoeDBy4KX6ETEa/Q==";
inline constexpr const char* kVectorEmailPlain = "a@b.c";
inline constexpr const char* kVectorEmailSealed = "VEXAUCIv1:AAECAwQFBgcICQoLhgZr/eHVCUHEAyswKMDRn554Qa/G";

}  // namespace vexa::router::testing
