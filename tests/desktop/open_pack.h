// Opening a support pack as the support side does: the AES-256-GCM seal under
// the SHA-256 of the passphrase, then the zip archive inside.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa::desktop::testing {

// Opens a pack the way the support side does: SHA-256 of the passphrase as the
// key, the first 12 bytes as nonce, the last 16 as tag.
inline std::optional<std::string> open_pack(const std::string& pack, const std::string& passphrase) {
  if (pack.size() < 28) return std::nullopt;
  unsigned char key[32];
  EVP_Digest(passphrase.data(), passphrase.size(), key, nullptr, EVP_sha256(), nullptr);
  auto* bytes = reinterpret_cast<const unsigned char*>(pack.data());
  std::string plain(pack.size() - 28, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, bytes);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + 12,
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + pack.size() - 16));
  bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

struct ZipContent {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<int> methods;  // compression method of each local header
};

inline ZipContent read_zip(const std::string& zip) {
  ZipContent content;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* entry;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string data;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    content.entries.emplace_back(archive_entry_pathname(entry), data);
  }
  archive_read_free(a);
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4))
    content.methods.push_back(static_cast<unsigned char>(zip[at + 8]) | static_cast<unsigned char>(zip[at + 9]) << 8);
  return content;
}

}  // namespace vexa::desktop::testing
