// Copying a local package file into the router's scratch folder, by itself
// (the deployment's upload step, the upload-ipk command).
#pragma once

#include <string>

#include "src/records.h"
#include "src/result.h"
#include "src/ssh/command_trace.h"

namespace vexa::desktop::packages {

struct UploadIpkRequest {
  std::string host;
  std::string username;
  std::string password;
  std::string local_ipk_path;  // trimmed before use
};

// Logs in and uploads the file to /tmp/vexa-deployer/<its file name>; the
// message is "uploaded:<remote path>", which callers read the path back from.
// Errors: the session's, "local_ipk_path_empty", "invalid_ipk_filename", a
// transport failure, the upload's.
Result<StepResult> upload_ipk_impl(const UploadIpkRequest& request, CommandTraces& traces);

}  // namespace vexa::desktop::packages
