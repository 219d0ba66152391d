#include "router/internal/secureconfig/base64.h"

#include <openssl/evp.h>

#include "router/internal/platform/files.h"

namespace vexa::router::secureconfig {

namespace {

constexpr unsigned char kInvalid = 0xFF;

int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kInvalid;
}

platform::Error Corrupt(size_t at) { return platform::fail("illegal base64 data at input byte " + std::to_string(at)); }

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void Base64Append(std::string& out, std::string_view data) {
  size_t at = out.size();
  out.resize(at + 4 * ((data.size() + 2) / 3) + 1);  // EncodeBlock ends with a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(at + static_cast<size_t>(n));
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64Append(out, data);
  return out;
}

// Quantum by quantum: four symbols give three bytes; "=" ends the input and
// must complete its quantum; anything after the padding but line ends is an error.
platform::Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  platform::ReserveLarge(out, src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Corrupt(si - j);  // incomplete quantum: padding is required
      }
      char in = src[si++];
      int v = DecodeChar(static_cast<unsigned char>(in));
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsLineEnd(in)) {
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      // padding: ends the input
      if (j == 0 || j == 1) return Corrupt(si - 1);
      if (j == 2) {  // "==" expected
        while (si < src.size() && IsLineEnd(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineEnd(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    unsigned val = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    if (dlen >= 2) out += static_cast<char>((val >> 16) & 0xFF);
    if (dlen >= 3) out += static_cast<char>((val >> 8) & 0xFF);
    if (dlen >= 4) out += static_cast<char>(val & 0xFF);
    if (end) break;
    while (si < src.size() && IsLineEnd(src[si])) ++si;
  }
  return out;
}

}  // namespace vexa::router::secureconfig
