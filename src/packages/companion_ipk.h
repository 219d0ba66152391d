// Companion packages and the package-signing key: files that lie beside the
// main package file on the computer, uploaded to the router's scratch folder and
// installed there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/router_ops/package_manager.h"
#include "src/records.h"
#include "src/result.h"
#include "src/ssh/ssh_session.h"

namespace vexa::desktop::packages {

// Uploads `file_name` from the main package's folder to /tmp/vexa-deployer and
// installs it with pkg_install_local; the uploaded file stays there.
// Errors: "dummy_ipk_not_found:{}", "invalid_dummy_ipk_path:{}", the upload's
// and the install's.
Result<void> install_companion_ipk(const SshSession& session, PackageManager manager,
                                   const std::filesystem::path& main_package, std::string_view file_name);

// Makes opkg trust the package-signing public key: uploads it and, unless the
// same key is already there, stores it in /etc/opkg/keys under its usign
// fingerprint (with opkg-key where the router has it). The message is
// "opkg_key:trusted:fingerprint=..." or "opkg_key:installed:fingerprint=...";
// on apk "opkg_key:skipped:apk" without a look at the key.
// Errors: "opkg_key_missing:bundled/key-build.pub", "opkg_key_missing:{}",
// "opkg_key_prepare_failed: status={} stderr={}", the upload's,
// "opkg_key_install_failed: status={} stderr={}", "opkg_key_install_failed:empty_result".
Result<StepResult> ensure_opkg_trusted_key(const SshSession& session, PackageManager manager,
                                           const std::optional<std::string>& key_path);

// The key script for the uploaded key at `remote_key` (quoted inside).
std::string opkg_key_script(std::string_view remote_key);

}  // namespace vexa::desktop::packages
