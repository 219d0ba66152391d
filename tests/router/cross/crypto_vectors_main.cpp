// Checks the known answers of the stored formats on the target architecture
// (run under qemu-aarch64-static by scripts/test). Exit status 0 when all match.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/router/crypto_vectors_check.h"

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "vexa-crypto-vectors-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  ::setenv("VEXA_UCI_SEED_PATH", (dir + "/.local.key").c_str(), 1);
  auto mismatches = vexa::router::testing::CheckCryptoVectors(dir);
  std::filesystem::remove_all(dir);
  for (const auto& m : mismatches) std::printf("mismatch: %s\n", m.c_str());
  if (!mismatches.empty()) return 1;
  std::printf("crypto vectors: keys, sealed file and sealed values all match\n");
  return 0;
}
