// Checks the known answers against the real storage code: keys derived from a
// seed file, sealing with the fixed nonce, and the public decryption path
// opening the expected sealed texts. Returns one line per mismatch.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "router/internal/platform/files.h"
#include "router/internal/secureconfig/base64.h"
#include "router/internal/secureconfig/sealing.h"
#include "router/internal/secureconfig/secure_config.h"
#include "router/internal/secureconfig/seed.h"
#include "router/internal/secureuci/secure_uci.h"
#include "tests/router/crypto_vectors.h"

namespace vexa::router::testing {

// Lower-case digits, two for each byte, as the expected keys are written. The loop variable is
// unsigned because a negative char would print as ffffffa1 instead of a1.
inline std::string Hex(const secureconfig::Key& key) {
  std::string out;
  char b[3];
  for (unsigned char c : key) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// `dir` must be an empty writable folder; VEXA_UCI_SEED_PATH must name dir/.local.key.
inline std::vector<std::string> CheckCryptoVectors(const std::string& dir) {
  using namespace secureconfig;
  std::vector<std::string> bad;
  // Records a mismatch and goes on, so one run reports them all; only a seed failure returns
  // early, since every key depends on the seed.
  auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) bad.push_back(what + ": got " + got + " want " + want);
  };
  const std::string key_ref = dir + "/config.yaml";
  if (!platform::WriteFileAtomic(SeedPath(key_ref), kVectorSeedFile, 0600)) return {"cannot write seed"};
  auto seed = LoadSeed(SeedPath(key_ref), "secure_config_bad_key");
  if (!seed) return {"seed: " + seed.error()};
  // Twelve fixed bytes, 00 to 0b, make the sealed texts repeatable, so they can be compared as a
  // whole.
  const std::string nonce = Bytes0To(12);

  // The label keeps keys apart: "config" and "uci-email" give different keys from the same seed
  // and token.
  Key file_key = DeriveKey(*seed, "config", kVectorToken);
  Key bootstrap = DeriveKey(*seed, "uci-token", "");
  Key email_key = DeriveKey(*seed, "uci-email", kVectorToken);
  expect("file key", Hex(file_key), kVectorFileKey);
  expect("bootstrap key", Hex(bootstrap), kVectorBootstrapKey);
  expect("email key", Hex(email_key), kVectorEmailKey);

  // The sealed file ends with a newline; the sealed values below do not.
  expect("file sealed", std::string(kFilePrefix) + Base64Encode(SealWithNonce(file_key, nonce, kVectorFilePlain)) + "\n",
         kVectorFileSealed);
  expect("token sealed", std::string(secureuci::kValuePrefix) + Base64Encode(SealWithNonce(bootstrap, nonce, kVectorToken)),
         kVectorTokenSealed);
  expect("email sealed",
         std::string(secureuci::kValuePrefix) + Base64Encode(SealWithNonce(email_key, nonce, kVectorEmailPlain)),
         kVectorEmailSealed);

  auto file = Decrypt(kVectorFileSealed, key_ref, kVectorToken);
  // On failure the error text takes the place of the plain text, so the mismatch line tells the
  // reason.
  expect("file opened", file ? *file : file.error(), kVectorFilePlain);
  // The token's value opens although a different token is passed, since the key that sealed it was
  // derived without kVectorToken.
  auto token = secureuci::DecryptValue("token", kVectorTokenSealed, "any token");
  expect("token opened", token ? *token : token.error(), kVectorToken);
  auto email = secureuci::DecryptValue("email", kVectorEmailSealed, kVectorToken);
  expect("email opened", email ? *email : email.error(), kVectorEmailPlain);
  return bad;
}

}  // namespace vexa::router::testing
