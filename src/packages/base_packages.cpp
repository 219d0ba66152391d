#include "src/packages/base_packages.h"

#include "src/packages/compat_packages.h"
#include "src/packages/pkg_operations.h"
#include "src/ssh/remote_command.h"
#include "src/text/text_words.h"

namespace vexa::desktop::packages {
namespace {

constexpr std::string_view kInitLuci = "/usr/bin/init_luci.sh";

// GL.iNet firmware ships LuCI switched off behind its own interface; its script
// sets LuCI up. Runs it when it is there; true when it ran.
Result<bool> run_init_luci(const SshSession& session) {
  auto present = run_command_impl(session, "test -r " + std::string(kInitLuci), true);
  if (!present) return fail(present.error());
  if (present->status != 0) return false;
  auto output = run_command_impl(session, "/bin/sh " + std::string(kInitLuci) + " web", true);
  if (!output) return fail(output.error());
  if (output->status != 0) {
    return fail("init_luci_failed: " + status_and_stderr(*output, false));
  }
  return true;
}

}  // namespace

Result<StepResult> ensure_base_packages(const SshSession& session, PackageManager manager, bool skip_luci_setup,
                                        DependencyMode mode) {
  std::vector<std::string> wanted;
  bool init_luci = false;
  if (!skip_luci_setup) {
    auto luci = pkg_is_installed(session, manager, "luci");
    if (!luci) return fail(luci.error());
    if (!*luci && manager == PackageManager::opkg) {
      auto ran = run_init_luci(session);
      if (!ran) return fail(ran.error());
      init_luci = *ran;
      if (init_luci) {
        luci = pkg_is_installed(session, manager, "luci");
        if (!luci) return fail(luci.error());
      }
    }
    if (!*luci) wanted.emplace_back("luci");
    auto luci_base = pkg_is_installed(session, manager, "luci-base");
    if (!luci_base) return fail(luci_base.error());
    if (!*luci_base) wanted.emplace_back("luci-base");
  }
  auto modules = missing_dependency_packages(session, manager, mode);
  if (!modules) return fail(modules.error());
  wanted.insert(wanted.end(), modules->begin(), modules->end());

  std::string_view remark = skip_luci_setup ? "skip_luci" : init_luci ? "init_luci" : "";
  if (wanted.empty()) {
    return StepResult::success(remark.empty() ? "packages_ok" : "packages_ok:" + std::string(remark));
  }
  if (auto updated = pkg_update(session, manager); !updated) return fail(updated.error());
  if (auto installed = pkg_install(session, manager, wanted); !installed) return fail(installed.error());
  std::string message = "packages_installed: " + join_texts(wanted, ",");
  if (!remark.empty()) message += " (" + std::string(remark) + ")";
  return StepResult::success(message);
}

}  // namespace vexa::desktop::packages
