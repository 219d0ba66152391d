/*
 * Brings files from the computer to the router over the SSH session and puts them to use there.
 * Both public steps follow one path: find the local file, create the scratch folder, upload by
 * scp, then act on the uploaded copy. A package is handed to the package manager, while a signing
 * key is handled by a shell script that is built here and run remotely. No state is kept between
 * calls, and the step that fails supplies the error text.
 */
#include "src/packages/companion_ipk.h"

#include "src/packages/payload_files.h"
#include "src/packages/pkg_operations.h"
#include "src/ssh/remote_command.h"
#include "src/ssh/scp_upload.h"
#include "src/text/shell_quote.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {

namespace fs = std::filesystem;

Result<void> install_companion_ipk(const SshSession& session, PackageManager manager, const fs::path& main_package,
                                   std::string_view file_name) {
  auto local = resolve_companion_file_from_main(main_package, file_name);
  if (!local) return fail("dummy_ipk_not_found:" + std::string(file_name));
  auto made = run_command_impl(session, "mkdir -p " + std::string(kScratchDir), true);
  if (!made) return fail(made.error());
  std::string remote = std::string(kScratchDir) + "/" + std::string(file_name);
  // The error names file_name instead of the full path, because the path has just proved not to be
  // valid UTF-8.
  if (!utf8_valid(local->string())) return fail("invalid_dummy_ipk_path:" + std::string(file_name));
  if (auto sent = upload_file_scp(session, *local, remote); !sent) return fail(sent.error());
  return pkg_install_local(session, manager, remote);
}

std::string opkg_key_script(std::string_view remote_key) {
  // The statements end up on one line joined by "; ", so each if...fi must stay whole within one
  // element: a "; " right after "then" would be a shell syntax error. The trap removes the
  // uploaded key however the script exits. The second cmp runs after the store, so a key that did
  // not arrive under its fingerprint ends in status 1 and not in a success line.
  const std::string statements[] = {
      "set -eu",
      "key=" + shell_escape_single(remote_key),
      "trap 'rm -f \"$key\"' EXIT",
      "keys_dir=/etc/opkg/keys",
      "fingerprint=\"$(usign -F -p \"$key\" 2>/dev/null)\" || { echo opkg_key_fingerprint_failed >&2; exit 1; }",
      "destination=\"$keys_dir/$fingerprint\"",
      "status=trusted",
      "if [ ! -f \"$destination\" ] || ! cmp -s \"$key\" \"$destination\"; then if command -v opkg-key "
      ">/dev/null 2>&1; then opkg-key add \"$key\"; else mkdir -p \"$keys_dir\"; cp \"$key\" \"$destination\"; "
      "chmod 0644 \"$destination\"; fi; status=installed; fi",
      "if [ ! -f \"$destination\" ] || ! cmp -s \"$key\" \"$destination\"; then echo opkg_key_verify_failed >&2; "
      "exit 1; fi",
      "echo opkg_key:$status:fingerprint=$fingerprint",
  };
  std::string script;
  for (const std::string& statement : statements) {
    if (!script.empty()) script += "; ";
    script += statement;
  }
  return script;
}

Result<StepResult> ensure_opkg_trusted_key(const SshSession& session, PackageManager manager,
                                           const std::optional<std::string>& key_path) {
  if (manager == PackageManager::apk) return StepResult::success("opkg_key:skipped:apk");
  if (!key_path || trim(*key_path).empty()) return fail("opkg_key_missing:bundled/key-build.pub");
  fs::path local{std::string(trim(*key_path))};
  std::error_code ec;
  // The error_code overload reports a failed lookup as false and does not throw, so an unreadable
  // path ends in the same error as a missing file.
  if (!fs::is_regular_file(local, ec)) return fail("opkg_key_missing:" + *key_path);

  auto made = run_command_impl(session, "mkdir -p " + shell_escape_single(kScratchDir), true);
  if (!made) return fail(made.error());
  if (made->status != 0) {
    return fail("opkg_key_prepare_failed: " + status_and_stderr(*made, true));
  }
  const std::string remote = std::string(kScratchDir) + "/" + std::string(kBundledKeyName);
  if (auto sent = upload_file_scp(session, local, remote); !sent) return fail(sent.error());

  auto output = run_command_impl(session, opkg_key_script(remote), true);
  if (!output) return fail(output.error());
  if (output->status != 0) {
    return fail("opkg_key_install_failed: " + status_and_stderr(*output, true));
  }
  std::string_view message = trim(output->stdout_text);
  // A script that succeeds ends by printing its opkg_key line, so status 0 without output is not
  // taken as success.
  if (message.empty()) return fail("opkg_key_install_failed:empty_result");
  return StepResult::success(std::string(message));
}

}  // namespace vexa::desktop::packages
