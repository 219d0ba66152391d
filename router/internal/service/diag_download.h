// The diagnostic pack that the daemon's /diag_download route hands out, as
// the API finds it by its id (API::DiagDownloadPath).
#pragma once

#include <string>

namespace vexa::router::service {

struct DiagDownload {
  std::string path;
  bool found = false;  // the id is acceptable and the pack exists
};

}  // namespace vexa::router::service
