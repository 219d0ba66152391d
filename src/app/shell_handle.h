// The ApplicationHandle the shell hands to every command: events go to the
// page's event stream, folders come from the Linux folder rules.
#pragma once

#include "src/local/application_handle.h"
#include "src/app/app_folders.h"
#include "src/app/event_hub.h"

namespace vexa::desktop::app {

class ShellHandle : public ApplicationHandle {
 public:
  ShellHandle(EventHub& hub, AppFolders folders) : hub_(hub), folders_(std::move(folders)) {}

  bool emit(std::string_view event, const std::string& json_payload) override {
    return hub_.publish(event, json_payload);
  }
  Result<std::filesystem::path> app_data_dir() override { return folders_.app_data_dir(); }
  Result<std::filesystem::path> download_dir() override { return folders_.download_dir(); }
  Result<std::filesystem::path> resource_dir() override { return folders_.resource_dir(); }
  Result<std::filesystem::path> temp_dir() override { return folders_.temp_dir(); }

 private:
  EventHub& hub_;
  AppFolders folders_;
};

}  // namespace vexa::desktop::app
