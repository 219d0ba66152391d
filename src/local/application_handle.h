// ApplicationHandle: the desktop shell's running application as the library sees
// it. Operations that report progress or touch the desktop's folders take an
// optional handle (a null pointer where there is none, as in vexa_devtool): with
// no handle, no event is emitted and no file is written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/result.h"

namespace vexa::desktop {

class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;

  // Sends a named event with a JSON payload to the window. May be called from
  // any thread; events reach the window in call order. Returns false when the
  // event could not be delivered; callers ignore that.
  virtual bool emit(std::string_view event, const std::string& json_payload) = 0;

  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> download_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;
  virtual Result<std::filesystem::path> temp_dir() = 0;
};

}  // namespace vexa::desktop
