// The support pack: the chosen deploy log and the sensitive diagnostics of a
// legacy upgrade, zipped (stored entries) and sealed with AES-256-GCM under the
// SHA-256 of a passphrase shared with the support side, written as
// deployer-<unix seconds>.logpack into the download folder. File layout: 12-byte
// nonce, then the sealed zip followed by its 16-byte tag.
//
// What the pack carries is bounded and printable whatever a router printed: the
// log as one printable line per line and at most kDeployLogLimit bytes of it
// (head and tail), each diagnostics entry likewise. The log is read only when
// it is a regular file reached without a link.
#pragma once

#include <string>
#include <string_view>

#include "src/local/application_handle.h"
#include "src/local/env.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop {

// The passphrase setting (a build setting, VEXA_SUPPORT_PACK_PASSPHRASE).
std::string_view support_pack_passphrase();

// `session_id`: empty for the newest log, else a log's file name (".log" added
// when it has no extension). The sensitive-diagnostics list of `traces` is
// sealed into the pack beside the log, and emptied only once the pack is written.
Result<PackLogsResponse> pack_logs(ApplicationHandle& app, const std::string& session_id, Env& env,
                                   CommandTraces& traces,
                                   std::string_view passphrase = support_pack_passphrase());

}  // namespace vexa::desktop
