// Standard base64 with padding. Decoding follows the rules the stored formats
// were written with: line ends are skipped, padding is required, and an error
// names the offending input byte ("illegal base64 data at input byte 7").
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::secureconfig {

// Decoding piece by piece, for content too large to hold twice: the errors and their positions are
// those of decoding the whole at once.
class Base64Decoder {
 public:
  // The bytes `piece` completes, appended to `bytes`.
  platform::Status Feed(std::string_view piece, std::string& bytes);
  // The input's end: a quantum left open is an error.
  platform::Status Finish();

 private:
  enum class State { kSymbols, kSecondPad, kAfterPad };
  State state_ = State::kSymbols;
  int symbols_[4] = {0, 0, 0, 0};
  int count_ = 0;        // symbols of the open quantum
  size_t at_ = 0;        // bytes read so far
  platform::Status failed_;
};

// Encoding piece by piece: Append hands on whole quanta, Finish the rest with
// its padding; together they are Base64Encode of all pieces.
class Base64Encoder {
 public:
  // The encoding of what `data` completes, appended to `out`.
  void Append(std::string_view data, std::string& out);
  void Finish(std::string& out);

 private:
  std::string carry_;  // 0 to 2 bytes waiting for their quantum
};

std::string Base64Encode(std::string_view data);
// Base64Encode(data) appended to `out`, which grows once.
void Base64Append(std::string& out, std::string_view data);
platform::Result<std::string> Base64Decode(std::string_view text);

}  // namespace vexa::router::secureconfig
