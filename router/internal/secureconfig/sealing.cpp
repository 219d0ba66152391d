/*
 * Derives keys from a seed and encrypts or decrypts blobs with AES-256-GCM. The one-call functions
 * run on the piecewise classes: a Sealer writes the nonce when constructed, then ciphertext, then
 * the tag in Finish. An Opener takes the same bytes cut at any point, collects the nonce before it
 * can start the cipher, and holds back the end of the input because it cannot tell ciphertext from
 * tag until the input is over. Each object serves one blob, with Finish called last.
 */
#include "router/internal/secureconfig/sealing.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "router/internal/platform/errno_text.h"
#include "router/internal/platform/files.h"
#include "router/internal/secureconfig/base64.h"

namespace vexa::router::secureconfig {

namespace {

// Part of every derived key: with another label, blobs sealed earlier no longer open.
constexpr std::string_view kLabel = "VEXA1987";

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

platform::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what has arrived.
  for (size_t done = 0; done < n;) {
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::Fail("getrandom: " + platform::ErrnoText(errno), errno);
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

Key DeriveKey(std::string_view seed, std::string_view purpose, std::string_view context) {
  std::string material;
  material.append(kLabel);
  // The NUL separators keep field boundaries distinct: purpose "ab" with context "c" gives other
  // material than "a" with "bc".
  material.push_back('\0');
  material.append(purpose);
  material.push_back('\0');
  material.append(context);
  material.push_back('\0');
  material.append(Base64Encode(seed));
  Key key{};
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_sha256(), nullptr);
  // The buffer contains the encoded seed, so it is overwritten before its memory is released.
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

platform::Result<std::string> Seal(const Key& key, std::string_view plaintext) {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return nonce.err();
  return SealWithNonce(key, *nonce, plaintext);
}

Sealer::Sealer(const Key& key, std::string_view nonce, std::string& blob) : ctx_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), Bytes(nonce));
  blob.append(nonce);
}

Sealer::~Sealer() { EVP_CIPHER_CTX_free(ctx_); }

// Pieces of at most 1 GiB: the cipher counts lengths in int.
void Sealer::Append(std::string_view plaintext, std::string& blob) {
  constexpr size_t kMost = size_t{1} << 30;
  for (size_t at = 0; at < plaintext.size(); at += kMost) {
    std::string_view piece = plaintext.substr(at, kMost);
    size_t start = blob.size();
    blob.resize(start + piece.size());
    int len = 0;
    EVP_EncryptUpdate(ctx_, reinterpret_cast<unsigned char*>(blob.data()) + start, &len, Bytes(piece),
                      static_cast<int>(piece.size()));
    blob.resize(start + static_cast<size_t>(len));
  }
}

// The tag exists only after the final call, which is why it is fetched second. Without these 16
// bytes the blob cannot be opened.
void Sealer::Finish(std::string& blob) {
  unsigned char tail[kTagSize];
  int len = 0;
  EVP_EncryptFinal_ex(ctx_, tail, &len);  // nothing for GCM
  blob.append(reinterpret_cast<const char*>(tail), static_cast<size_t>(len));
  unsigned char tag[kTagSize];
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, tag);
  blob.append(reinterpret_cast<const char*>(tag), kTagSize);
}

std::string SealWithNonce(const Key& key, std::string_view nonce, std::string_view plaintext) {
  std::string blob;
  platform::ReserveLarge(blob, kNonceSize + plaintext.size() + kTagSize);
  Sealer sealer(key, nonce, blob);
  sealer.Append(plaintext, blob);
  sealer.Finish(blob);
  return blob;
}

// Keeps its own copy of the key because the cipher starts only once the nonce is complete,
// possibly several Feed calls later. The destructor wipes that copy.
Opener::Opener(const Key& key) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {}

Opener::~Opener() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

void Opener::Decrypt(std::string_view body, std::string& plaintext) {
  constexpr size_t kMost = size_t{1} << 30;
  for (size_t at = 0; at < body.size() && !failed_; at += kMost) {
    std::string_view piece = body.substr(at, kMost);
    size_t start = plaintext.size();
    plaintext.resize(start + piece.size());
    int len = 0;
    if (EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(plaintext.data()) + start, &len, Bytes(piece),
                          static_cast<int>(piece.size())) != 1)
      failed_ = true;
    plaintext.resize(start + static_cast<size_t>(len));
  }
}

// The nonce may arrive split over several calls. Afterwards held_ never exceeds kTagSize bytes,
// and whatever is pushed out of it is ciphertext.
void Opener::Feed(std::string_view blob, std::string& plaintext) {
  if (failed_) return;
  if (nonce_.size() < kNonceSize) {
    size_t take = std::min(blob.size(), kNonceSize - nonce_.size());
    nonce_.append(blob.substr(0, take));
    blob.remove_prefix(take);
    if (nonce_.size() < kNonceSize) return;
    if (EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_.data(), Bytes(nonce_)) != 1) failed_ = true;
  }
  // The last kTagSize bytes seen are held back: they may be the tag.
  if (held_.size() + blob.size() <= kTagSize) {
    held_.append(blob);
    return;
  }
  // With 16 bytes held and 10 arriving, the first 10 held bytes are decrypted and 6 + 10 = 16
  // stay. With 5 held and 100 arriving, all 5 are decrypted, then 84 of the new ones, and the last
  // 16 are held.
  size_t from_held = std::min(held_.size(), held_.size() + blob.size() - kTagSize);
  Decrypt(std::string_view(held_).substr(0, from_held), plaintext);
  held_.erase(0, from_held);
  if (blob.size() >= kTagSize) {
    Decrypt(blob.substr(0, blob.size() - kTagSize), plaintext);
    held_.append(blob.substr(blob.size() - kTagSize));
  } else {
    held_.append(blob);
  }
}

// By now held_ is the tag. The final call compares it with the one computed over the ciphertext,
// so this is where a wrong key or changed data shows.
bool Opener::Finish() {
  if (failed_ || nonce_.size() < kNonceSize || held_.size() < kTagSize) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, held_.data()) != 1) return false;
  unsigned char tail[kTagSize];
  int len = 0;
  return EVP_DecryptFinal_ex(ctx_, tail, &len) == 1;
}

std::optional<std::string> Open(const Key& key, std::string_view blob) {
  // Sealed empty content is exactly 12 + 16 = 28 bytes. The check also keeps the subtraction below
  // from wrapping.
  if (blob.size() < kNonceSize + kTagSize) return std::nullopt;
  std::string plain;
  platform::ReserveLarge(plain, blob.size() - kNonceSize - kTagSize);
  Opener opener(key);
  opener.Feed(blob, plain);
  if (!opener.Finish()) return std::nullopt;
  return plain;
}

}  // namespace vexa::router::secureconfig
