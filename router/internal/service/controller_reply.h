// The kernel controller's replies as the router reads them: only the members
// it uses are kept (a group's name, selected option and options; the mode),
// read as a stream of events, so a reply of tens of megabytes costs little
// more than its own bytes. Keys of the reply's records match exactly, then
// without regard to letter case; group names in the `proxies` map match
// exactly. Everything else in a reply is ignored, but a known member of the
// wrong type, or a `proxies` entry that is not a group object, fails the
// decoding ("json_decode_failed: ..."), as does text that is not JSON or is
// nested too deeply.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/result.h"

namespace vexa::router::service {

struct GroupReply {
  std::string name;
  std::string now;
  std::vector<std::string> all;
};

struct ProxiesReply {
  GroupReply group;                          // the reply's own name, now and all
  std::map<std::string, GroupReply> groups;  // entries of `proxies` named in `wanted`
};

// GET /proxies/<name> (with `own_group`: the reply's own name, now and all
// are read too) and GET /proxies (the map alone). Null reads as an empty reply.
platform::Result<ProxiesReply> DecodeProxiesReply(std::string_view body, std::span<const std::string_view> wanted,
                                                  bool own_group);
// The same, of a body read piece by piece as it comes: the body is never held.
platform::Result<ProxiesReply> DecodeProxiesReply(const platform::JsonPull& body,
                                                  std::span<const std::string_view> wanted, bool own_group);

// GET /configs: its `mode`.
platform::Result<std::string> DecodeConfigsMode(std::string_view body);
platform::Result<std::string> DecodeConfigsMode(const platform::JsonPull& body);

}  // namespace vexa::router::service
