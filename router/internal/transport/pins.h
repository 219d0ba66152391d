// Certificate pin policies: a built-in set that two optional JSON files on the
// router can extend or override. The files are read again on every use, so an
// operator's change takes effect at the next connection without a restart.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::router::transport {

struct HostPolicy {
  std::string name;
  std::vector<std::string> domains;
  std::vector<std::string> pins;  // base64 SHA-256 of a SubjectPublicKeyInfo

  // The host equals a domain or lies below it (no wildcards; a final dot stays part of the host).
  bool matches(std::string_view host) const;
};

struct PinsetSnapshot {
  std::vector<HostPolicy> Policies;
  std::string Version;
  std::string Source;  // "builtin", or "<label>:<path>"
  std::string Key;     // "builtin", or the candidate file's key
};

struct PinsetCandidate {
  std::string Label;
  std::string Path;
};

// The two policy files, in order of preference.
std::vector<PinsetCandidate> defaultPinsetCandidates();

struct LoadedPinset {
  std::string version;
  std::vector<HostPolicy> policies;  // normalised
  std::string key;                   // "<clean path>|<mtime RFC 3339 UTC>|<size>"
};

// A candidate file, or nothing when it is missing, unreadable, malformed or holds no usable policy.
std::optional<LoadedPinset> loadPinsetCandidate(const std::string& path);

std::vector<HostPolicy> mergePolicies(const std::vector<HostPolicy>& builtin,
                                      const std::vector<HostPolicy>& from_file);
std::vector<HostPolicy> normalizePolicies(const std::vector<HostPolicy>& policies);
std::vector<std::string> compactStrings(const std::vector<std::string>& texts);
std::string normalizeHost(std::string_view text);

class PolicySource {
 public:
  PolicySource(PinsetSnapshot builtin, std::vector<PinsetCandidate> candidates);

  // The first policy, in order, that covers `host`.
  std::optional<HostPolicy> Resolve(std::string_view host);
  // Re-reads the candidates and returns a deep copy of the set in force.
  PinsetSnapshot snapshot();
  std::string Revision();

  struct Meta {
    std::string version;
    std::string source;
  };
  Meta Metadata();

 private:
  void syncLocked();

  std::mutex mu_;
  const PinsetSnapshot builtin_;
  PinsetSnapshot current_;
  std::string currentKey_;
  const std::vector<PinsetCandidate> candidates_;
};

}  // namespace vexa::router::transport
