#include "router/internal/secureconfig/sealing.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/secureconfig/base64.h"

namespace vexa::router::secureconfig {

namespace {

constexpr std::string_view kLabel = "VEXA1987";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

platform::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::fail("getrandom: " + platform::ErrnoText(errno), errno);
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

Key DeriveKey(std::string_view seed, std::string_view purpose, std::string_view context) {
  std::string material;
  material.append(kLabel);
  material.push_back('\0');
  material.append(purpose);
  material.push_back('\0');
  material.append(context);
  material.push_back('\0');
  material.append(Base64Encode(seed));
  Key key{};
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

platform::Result<std::string> Seal(const Key& key, std::string_view plaintext) {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return nonce.err();
  return SealWithNonce(key, *nonce, plaintext);
}

std::string SealWithNonce(const Key& key, std::string_view nonce, std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string blob;
  platform::ReserveLarge(blob, kNonceSize + plaintext.size() + kTagSize);
  blob.assign(nonce);
  blob.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + kNonceSize;
  int len = 0, total = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(nonce));
  EVP_EncryptUpdate(ctx.get(), out, &len, Bytes(plaintext), static_cast<int>(plaintext.size()));
  total = len;
  EVP_EncryptFinal_ex(ctx.get(), out + total, &len);
  total += len;
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + total);
  return blob;
}

std::optional<std::string> Open(const Key& key, std::string_view blob) {
  if (blob.size() < kNonceSize + kTagSize) return std::nullopt;
  std::string_view nonce = blob.substr(0, kNonceSize);
  std::string_view body = blob.substr(kNonceSize, blob.size() - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain;
  platform::ReserveLarge(plain, body.size());
  plain.resize(body.size());
  int len = 0, total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(nonce)) != 1) return std::nullopt;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, Bytes(body),
                        static_cast<int>(body.size())) != 1)
    return std::nullopt;
  total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace vexa::router::secureconfig
