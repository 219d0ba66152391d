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
  bool Matches(std::string_view host) const;
};

struct PinsetSnapshot {
  std::vector<HostPolicy> policies;
  std::string version;
  std::string source;  // "builtin", or "<label>:<path>"
  std::string key;     // "builtin", or the candidate file's key
};

struct PinsetCandidate {
  std::string label;
  std::string path;
};

// The two policy files, in order of preference.
std::vector<PinsetCandidate> DefaultPinsetCandidates();

struct LoadedPinset {
  std::string version;
  std::vector<HostPolicy> policies;  // normalised
  std::string key;                   // "<clean path>|<mtime RFC 3339 UTC>|<size>"
};

// A candidate file, or nothing when it is missing, unreadable, malformed or holds no usable policy.
std::optional<LoadedPinset> LoadPinsetCandidate(const std::string& path);

std::vector<HostPolicy> MergePolicies(const std::vector<HostPolicy>& builtin,
                                      const std::vector<HostPolicy>& from_file);
std::vector<HostPolicy> NormalizePolicies(const std::vector<HostPolicy>& policies);
std::vector<std::string> CompactStrings(const std::vector<std::string>& texts);
std::string NormalizeHost(std::string_view text);

class PolicySource {
 public:
  PolicySource(PinsetSnapshot builtin, std::vector<PinsetCandidate> candidates);

  // The first policy, in order, that covers `host`.
  std::optional<HostPolicy> Resolve(std::string_view host);
  // Re-reads the candidates and returns a deep copy of the set in force.
  PinsetSnapshot Snapshot();
  std::string Revision();

  struct Meta {
    std::string version;
    std::string source;
  };
  Meta Metadata();

 private:
  void SyncLocked();

  std::mutex mu_;
  const PinsetSnapshot builtin_;
  PinsetSnapshot current_;
  std::string current_key_;
  const std::vector<PinsetCandidate> candidates_;
};

}  // namespace vexa::router::transport
