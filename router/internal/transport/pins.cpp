#include "router/internal/transport/pins.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "router/internal/platform/files.h"
#include "router/internal/platform/json_reader.h"
#include "router/internal/platform/text.h"

namespace vexa::router::transport {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A member by exact key, else the first whose key matches without regard to case.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (platform::EqualFoldAscii(it.key(), key)) return &*it;
  return nullptr;
}

// Reads a text member; null or absent leaves it empty, any other type is an error.
bool ReadText(const nlohmann::json& obj, const char* key, std::string* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// A null entry reads as an empty text, which normalisation drops: an
// operator's stray null costs that entry, not the whole file.
bool ReadTexts(const nlohmann::json& obj, const char* key, std::vector<std::string>* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (e.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

bool DecodePinsetFile(const std::string& text, std::string* version, std::vector<HostPolicy>* policies) {
  // The nesting is bounded before a tree is built: the tree is only read
  // (never copied) and frees itself without recursion, and a file nested
  // deeper than any pin file is refused like any other malformed one.
  if (platform::CheckJson(text)) return false;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  if (!ReadText(doc, "version", version)) return false;
  const auto* list = Member(doc, "policies");
  if (list == nullptr || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const auto& p : *list) {
    HostPolicy policy;
    if (p.is_null()) {
      policies->push_back(policy);
      continue;
    }
    if (!p.is_object()) return false;
    if (!ReadText(p, "name", &policy.name) || !ReadTexts(p, "domains", &policy.domains) ||
        !ReadTexts(p, "pins", &policy.pins))
      return false;
    policies->push_back(std::move(policy));
  }
  return true;
}

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros left out.
std::string RFC3339(const timespec& ts) {
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", static_cast<long>(ts.tv_nsec));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace

bool HostPolicy::Matches(std::string_view host) const {
  std::string h = NormalizeHost(host);
  for (const auto& d : domains) {
    std::string dom = NormalizeHost(d);
    if (dom.empty()) continue;
    if (h == dom) return true;
    if (h.size() > dom.size() && h.compare(h.size() - dom.size(), dom.size(), dom) == 0 &&
        h[h.size() - dom.size() - 1] == '.')
      return true;
  }
  return false;
}

std::vector<PinsetCandidate> DefaultPinsetCandidates() {
  return {{"runtime-file", "/etc/mihomo/tls-pins.json"}, {"share-file", "/usr/share/mihomo/tls-pins.json"}};
}

std::optional<LoadedPinset> LoadPinsetCandidate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  LoadedPinset loaded;
  std::vector<HostPolicy> raw;
  if (!DecodePinsetFile(*text, &loaded.version, &raw)) return std::nullopt;
  loaded.policies = NormalizePolicies(raw);
  if (loaded.policies.empty()) return std::nullopt;
  loaded.key = platform::CleanPath(path) + "|" + RFC3339(st.st_mtim) + "|" + std::to_string(static_cast<long long>(st.st_size));
  return loaded;
}

std::vector<HostPolicy> MergePolicies(const std::vector<HostPolicy>& builtin,
                                      const std::vector<HostPolicy>& from_file) {
  std::vector<HostPolicy> out = builtin;
  for (const auto& p : from_file) {
    bool replaced = false;
    if (!p.name.empty()) {
      for (auto& existing : out) {
        if (existing.name == p.name) {
          existing = p;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(p);
  }
  return out;
}

std::vector<HostPolicy> NormalizePolicies(const std::vector<HostPolicy>& policies) {
  std::vector<HostPolicy> out;
  for (const auto& p : policies) {
    HostPolicy n{Trim(p.name), CompactStrings(p.domains), CompactStrings(p.pins)};
    if (!n.domains.empty() && !n.pins.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> CompactStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : texts) {
    std::string s = Trim(t);
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string NormalizeHost(std::string_view text) {
  std::string s = Trim(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

PolicySource::PolicySource(PinsetSnapshot builtin, std::vector<PinsetCandidate> candidates)
    : builtin_(std::move(builtin)), current_(builtin_), candidates_(std::move(candidates)) {}

void PolicySource::SyncLocked() {
  for (const auto& c : candidates_) {
    auto loaded = LoadPinsetCandidate(c.path);
    if (!loaded) continue;
    if (loaded->key == current_key_) return;
    std::string version = Trim(loaded->version);
    current_ =
        PinsetSnapshot{MergePolicies(builtin_.policies, loaded->policies),
                       version.empty() ? builtin_.version : version, c.label + ":" + c.path, loaded->key};
    current_key_ = loaded->key;
    return;
  }
  if (current_key_ == "builtin") return;
  current_ = builtin_;
  current_key_ = "builtin";
}

PinsetSnapshot PolicySource::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  SyncLocked();
  return current_;
}

std::optional<HostPolicy> PolicySource::Resolve(std::string_view host) {
  PinsetSnapshot snap = Snapshot();
  for (auto& p : snap.policies) {
    if (p.Matches(host)) return std::move(p);
  }
  return std::nullopt;
}

std::string PolicySource::Revision() { return Snapshot().key; }

PolicySource::Meta PolicySource::Metadata() {
  PinsetSnapshot snap = Snapshot();
  return Meta{snap.version, snap.source};
}

}  // namespace vexa::router::transport
