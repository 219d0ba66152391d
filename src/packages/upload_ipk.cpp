#include "src/packages/upload_ipk.h"

#include "src/packages/path_names.h"
#include "src/packages/pkg_operations.h"
#include "src/ssh/remote_command.h"
#include "src/ssh/scp_upload.h"
#include "src/ssh/ssh_session.h"
#include "src/text/utf8.h"

namespace vexa::desktop::packages {

Result<StepResult> upload_ipk_impl(const UploadIpkRequest& request, CommandTraces& traces) {
  auto session = connect_session(request.host, request.username, request.password, traces);
  if (!session) return fail(session.error());
  std::string_view local = trim(request.local_ipk_path);
  if (local.empty()) return fail("local_ipk_path_empty");
  auto name = last_path_component(local);
  if (!name || !utf8_valid(*name)) return fail("invalid_ipk_filename");

  auto made = run_command_impl(*session, "mkdir -p " + std::string(kScratchDir), true);
  if (!made) return fail(made.error());
  std::string remote = std::string(kScratchDir) + "/" + std::string(*name);
  if (auto sent = upload_file_scp(*session, std::string(local), remote); !sent) return fail(sent.error());
  return StepResult::success("uploaded:" + remote);
}

}  // namespace vexa::desktop::packages
