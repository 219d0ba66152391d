// The certificate pin files an operator may place on the router: any content
// is read or passed over, and what is read is normalised, covers the hosts
// it names, and takes its place among the built-in policies.
#include <cstdint>
#include <string>

#include "router/internal/transport/pins.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vexa::router::transport;

namespace {

bool same(const std::vector<HostPolicy>& a, const std::vector<HostPolicy>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].domains != b[i].domains || a[i].pins != b[i].pins) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = vexa::fuzz::scratch_dir() + "/tls-pins.json";
  vexa::fuzz::write_file(path, vexa::fuzz::as_text(data, size));
  auto loaded = LoadPinsetCandidate(path);
  if (!loaded) return 0;

  VEXA_FUZZ_CHECK(!loaded->policies.empty() && loaded->key.starts_with(path + "|"), loaded->key);
  VEXA_FUZZ_CHECK(same(NormalizePolicies(loaded->policies), loaded->policies), "normalising twice changed the set");
  for (const HostPolicy& p : loaded->policies) {
    VEXA_FUZZ_CHECK(!p.domains.empty() && !p.pins.empty(), p.name);
    for (const std::string& d : p.domains) {
      VEXA_FUZZ_CHECK(!d.empty(), p.name);
      if (!NormalizeHost(d).empty()) VEXA_FUZZ_CHECK(p.Matches(d) && p.Matches("www." + d), d);
    }
  }

  const HostPolicy builtin{"primary", {"api.example.invalid"}, {"AAAA"}};
  PolicySource source(PinsetSnapshot{{builtin}, "1", "builtin", "builtin"}, {{"runtime-file", path}});
  const PinsetSnapshot snap = source.Snapshot();
  VEXA_FUZZ_CHECK(snap.source == "runtime-file:" + path, snap.source);
  // A later policy of the same name replaces an earlier one: only the last of
  // each name must cover its hosts.
  for (size_t i = 0; i < loaded->policies.size(); ++i) {
    const HostPolicy& p = loaded->policies[i];
    bool replaced = false;
    for (size_t j = i + 1; j < loaded->policies.size(); ++j)
      replaced = replaced || loaded->policies[j].name == p.name;
    if (replaced) continue;
    for (const std::string& d : p.domains) {
      auto resolved = source.Resolve(d);
      VEXA_FUZZ_CHECK(resolved && resolved->Matches(d), d);
    }
  }
  return 0;
}
