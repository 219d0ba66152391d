// What the controller client reads of the kernel's proxy groups.
#pragma once

#include <string>
#include <vector>

namespace vexa::router::service {

// One group as the kernel reports it; Name is the name it was asked for.
struct proxyGroup {
  std::string Name;
  std::string Now;               // the option the kernel has selected
  std::vector<std::string> All;  // the options, in the kernel's order
};

// A region the kernel has been seen to select.
struct regionApplyResult {
  std::string Applied;    // the region as finally selected
  std::string Now;        // the group's selection when convergence was seen
  std::string CacheJSON;  // the group's options then, as a compact JSON array of strings
};

// Options as a compact JSON array of strings, the form UCI keeps them in.
std::string compactJSONStrings(const std::vector<std::string>& items);

}  // namespace vexa::router::service
