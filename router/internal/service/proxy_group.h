// What the controller client reads of the kernel's proxy groups.
#pragma once

#include <string>
#include <vector>

namespace vexa::router::service {

// One group as the kernel reports it; `name` is the name it was asked for.
struct ProxyGroup {
  std::string name;
  std::string now;               // the option the kernel has selected
  std::vector<std::string> all;  // the options, in the kernel's order
};

// A region the kernel has been seen to select.
struct RegionApplyResult {
  std::string applied;    // the region as finally selected
  std::string now;        // the group's selection when convergence was seen
  std::string cache_json;  // the group's options then, as a compact JSON array of strings
};

// Options as a compact JSON array of strings, the form UCI keeps them in.
std::string CompactJSONStrings(const std::vector<std::string>& items);

}  // namespace vexa::router::service
