// The account service's reply records. Keys match exactly or without regard
// to letter case (the last matching key wins); unknown keys are ignored; raw
// members keep the exact bytes of the reply for the service to read later,
// `null` included (empty only when the member is absent). No tree of the reply
// is built: a reply costs its own bytes and the members kept.
#pragma once

#include <string>
#include <string_view>

#include "router/internal/platform/result.h"

namespace vexa::router::transport {

using platform::Fail;
using platform::Result;

struct SessionResponse {
  bool status = false;
  std::string message;
  struct {
    std::string userid;  // raw JSON: in practice a number or a text
  } data;
};

struct AllInOneResponse {
  bool status = false;
  std::string message;
  struct {
    std::string profile;   // raw JSON
    std::string services;  // raw JSON
  } data;
};

struct SubscriptionResponse {
  bool status = false;
  std::string message;
  struct {
    std::string url;
  } data;
};

// Each fills the record from a reply body; a body that is not JSON of the
// record's shape is an error ("json_decode_failed: ..."; "json_decode_failed:
// invalid JSON" for text that is not JSON or is nested too deeply).
Result<void> DecodeReply(std::string_view body, SessionResponse* out);
Result<void> DecodeReply(std::string_view body, AllInOneResponse* out);
Result<void> DecodeReply(std::string_view body, SubscriptionResponse* out);

}  // namespace vexa::router::transport
