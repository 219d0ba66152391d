// The diagnostic pack's work folder and what goes into it: command outputs
// with a fallback text, file copies, and copies with their secrets masked,
// each entry remembered in the order it was made so the archive keeps it.
// Failures never stop the pack: they become the entry's text or its absence.
//
// Also here: the UDP measurements of the pack and the byte-count text of the
// live report. The masks that CopyMasked takes are in diag_masks.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/internal/platform/context.h"
#include "router/internal/platform/result.h"
#include "router/internal/platform/runner.h"

namespace vexa::router::service {

using platform::Context;

class DiagPack {
 public:
  // `dir` must already exist and be this pack's own.
  DiagPack(const Context& ctx, platform::Runner& runner, std::string dir)
      : ctx_(ctx), runner_(runner), dir_(std::move(dir)) {}

  // `text`, with a line break added when it has none at its end.
  void Write(const std::string& entry, std::string text);
  // The trimmed combined output of `sh -c command`, or `fallback` when empty.
  void Capture(const std::string& entry, const std::string& command, const std::string& fallback);
  // "missing" when `source` does not exist; otherwise `cp` (or, with `cat`,
  // a redirected cat) of it, whose failure leaves no entry.
  void Copy(const std::string& entry, const std::string& source, bool cat = false);
  // Read, masked by `mask` and written here; an unreadable source leaves no entry.
  void CopyMasked(const std::string& entry, const std::string& source, std::string (*mask)(std::string_view));
  // cp -R of a folder, as `entry`; "missing" in `entry`.txt when there is none.
  void CopyTree(const std::string& entry, const std::string& source);

  // The trimmed output of `sh -c command`, "" on failure.
  std::string Output(const std::string& command);
  const std::string& dir() const { return dir_; }
  // The entries made so far, in order.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::string EntryPath(const std::string& entry) const { return dir_ + "/" + entry; }
  // `text` as the new entry, exactly; a failed write leaves no entry.
  void Put(const std::string& entry, std::string_view text);
  void Made(const std::string& entry);

  const Context& ctx_;
  platform::Runner& runner_;
  std::string dir_;
  std::vector<std::string> entries_;
};

// The pack's UDP section: /proc counters, sysctls, interfaces, the tproxy
// listener and its firewall counters, and a summary. `tproxy_port` is the
// stored option, read by DiagnosticsPort; when it could not be read, the
// summary's port sections say "settings_read_failed".
void CollectUDPDiagnostics(DiagPack& pack, const platform::Result<std::string>& tproxy_port,
                           const std::string& generated_at);

// The stored tproxy port as the UDP section shows it: a decimal integer (an
// optional sign, digits, 64 bits), 7892 when it is none; in decimal and as
// "%04X" shows a signed number (-5 is -005).
struct DiagPort {
  std::string decimal;
  std::string hex;
};
DiagPort DiagnosticsPort(std::string_view stored);

// "1.50 KB": two decimals and the largest unit up to TB that keeps the value
// at least 1; "0 B" for zero, "Unknown" for a negative count.
std::string FormatBytes(int64_t count);

}  // namespace vexa::router::service
