/*
 * Converts bytes to padded base64 and back, either in one call or in pieces. The encoder keeps the
 * bytes that do not fill a group of three until more arrive, and the decoder keeps open symbols,
 * padding state and input position between calls. Finish has to follow the last piece in both
 * directions, since it writes the padding or detects a truncated input.
 */
#include "router/internal/secureconfig/base64.h"

#include <openssl/evp.h>

#include "router/internal/platform/files.h"

namespace vexa::router::secureconfig {

namespace {

// Lies outside the symbol values 0 to 63. "=" maps to it too, so the decoder checks for padding
// separately.
constexpr unsigned char kInvalid = 0xFF;

int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kInvalid;
}

platform::Error Corrupt(size_t at) { return platform::Fail("illegal base64 data at input byte " + std::to_string(at)); }

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void Base64Append(std::string& out, std::string_view data) {
  size_t at = out.size();
  // Four input bytes need 4 * ((4 + 2) / 3) = 8 symbols, so room for 9 characters is made before
  // the cut below.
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

void Base64Encoder::Append(std::string_view data, std::string& out) {
  // Completes the group left by the last call first. After "ab", the piece "cdef" encodes "abc",
  // then "def", and leaves nothing waiting.
  if (!carry_.empty()) {
    while (carry_.size() < 3 && !data.empty()) {
      carry_.push_back(data.front());
      data.remove_prefix(1);
    }
    if (carry_.size() < 3) return;
    Base64Append(out, carry_);
    carry_.clear();
  }
  size_t whole = data.size() / 3 * 3;
  Base64Append(out, data.substr(0, whole));
  carry_.assign(data.substr(whole));
}

void Base64Encoder::Finish(std::string& out) {
  Base64Append(out, carry_);
  carry_.clear();
}

// Quantum by quantum: four symbols give three bytes; "=" ends the input and
// must complete its quantum ("==" after two symbols); anything after the
// padding but line ends is an error.
platform::Status Base64Decoder::Feed(std::string_view piece, std::string& out) {
  if (!failed_) return failed_;
  auto corrupt = [&](size_t at) {
    failed_ = Corrupt(at);
    return failed_;
  };
  auto emit = [&](int bytes) {
    // For "QUI=" the symbols 16, 20, 8 and an unused 0 make 0x414200, and emit(2) writes "AB".
    // Unused slots must be zero, hence the reset.
    unsigned val = (symbols_[0] << 18) | (symbols_[1] << 12) | (symbols_[2] << 6) | symbols_[3];
    if (bytes >= 1) out += static_cast<char>((val >> 16) & 0xFF);
    if (bytes >= 2) out += static_cast<char>((val >> 8) & 0xFF);
    if (bytes >= 3) out += static_cast<char>(val & 0xFF);
    symbols_[0] = symbols_[1] = symbols_[2] = symbols_[3] = 0;
    count_ = 0;
  };
  out.reserve(out.size() + piece.size() / 4 * 3 + 3);
  for (char in : piece) {
    // Line ends count too, so positions refer to the whole input across calls.
    const size_t at = at_++;
    if (IsLineEnd(in)) continue;
    switch (state_) {
      case State::kSymbols: {
        int v = DecodeChar(static_cast<unsigned char>(in));
        if (v != kInvalid) {
          symbols_[count_++] = v;
          if (count_ == 4) emit(3);
          continue;
        }
        // One symbol holds only six bits, less than a byte, so padding needs at least two before
        // it.
        if (in != '=' || count_ < 2) return corrupt(at);
        if (count_ == 2) {
          state_ = State::kSecondPad;
        } else {
          emit(2);
          state_ = State::kAfterPad;
        }
        continue;
      }
      case State::kSecondPad:
        if (in != '=') return corrupt(at - 1);
        emit(1);
        state_ = State::kAfterPad;
        continue;
      case State::kAfterPad:
        return corrupt(at);
    }
  }
  return {};
}

platform::Status Base64Decoder::Finish() {
  if (!failed_) return failed_;
  // "QQ=" reports byte 3, just past the end, while an unpadded "QUI" reports byte 0, where its
  // group began.
  if (state_ == State::kSecondPad) failed_ = Corrupt(at_);
  else if (state_ == State::kSymbols && count_ > 0) failed_ = Corrupt(at_ - count_);
  return failed_;
}

platform::Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  platform::ReserveLarge(out, src.size() / 4 * 3 + 3);
  Base64Decoder decoder;
  if (auto fed = decoder.Feed(src, out); !fed) return fed.err();
  if (auto done = decoder.Finish(); !done) return done.err();
  return out;
}

}  // namespace vexa::router::secureconfig
