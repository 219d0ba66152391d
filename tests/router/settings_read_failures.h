// The ways a settings read fails, as the lab tests make them: the caller
// gone (the test runs the request with a cancelled context), the program's
// `uci show` of the settings (in its workspace, "... show mihomo_XXXXXX")
// exiting 1, its reply cut short, and its reply naming an option twice. Each
// comes with the /usr/sbin/uci to put in place: the lab's uci behind a script
// that fails that one call and passes every other on.
#pragma once

#include <string>
#include <vector>

namespace vexa::router::testing {

// The lab's uci, built.
inline std::string LabUci() { return std::string(VEXA_BINARY_DIR) + "/lab/shims/uci/sbin/uci"; }

// The script that passes every call on to the lab's uci.
inline std::string PassingUci() { return "#!/bin/sh\nexec " + LabUci() + " \"$@\"\n"; }

struct SettingsReadFailure {
  const char* name;
  bool cancelled;      // the request runs with a cancelled context
  std::string script;  // the /usr/sbin/uci to put in place
};

inline std::vector<SettingsReadFailure> SettingsReadFailures() {
  const std::string uci = LabUci();
  auto failing = [&](const std::string& instead) {
    return "#!/bin/sh\ncase \"$*\" in *' show mihomo_'*) " + instead + "; exit;; esac\nexec " + uci + " \"$@\"\n";
  };
  return {
      {"the caller went away", true, PassingUci()},
      {"uci exits 1", false, failing("echo 'uci: I/O error' >&2; exit 1")},
      {"the reply is cut short", false, failing("out=$(" + uci + " \"$@\"); printf '%s\\n' \"${out%???}\"")},
      // The last one would win, switching the service off: uci never prints an option twice.
      {"an option is given twice", false,
       failing("for a; do package=$a; done; out=$(" + uci + " \"$@\"); printf '%s\\n' \"$out\" "
              "\"$package.main.enabled='0'\"")},
  };
}

}  // namespace vexa::router::testing
