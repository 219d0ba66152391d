// RecordingHandle: an ApplicationHandle for tests. It keeps every emitted event
// in order and names its folders under one root (a fresh temporary folder).
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/local/application_handle.h"

namespace vexa::desktop::testing {

class RecordingHandle : public ApplicationHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  explicit RecordingHandle(std::filesystem::path root = {}) : root_(std::move(root)) {}

  bool emit(std::string_view event, const std::string& json_payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), json_payload});
    return deliver_;
  }

  Result<std::filesystem::path> app_data_dir() override { return dir("app-data"); }
  Result<std::filesystem::path> download_dir() override { return dir("downloads"); }
  Result<std::filesystem::path> resource_dir() override { return dir("resources"); }
  Result<std::filesystem::path> temp_dir() override { return dir("tmp"); }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Makes emit() answer false, as a shell without a window does.
  void set_delivering(bool deliver) { deliver_ = deliver; }
  // Makes the lookup of one folder ("app-data", "downloads", "resources", "tmp") fail.
  void set_failing(const std::string& name) { failing_.insert(name); }

 private:
  Result<std::filesystem::path> dir(const char* name) {
    if (root_.empty() || failing_.count(name)) return fail(std::string("no ") + name + " folder");
    return root_ / name;
  }

  std::filesystem::path root_;
  std::mutex mutex_;
  std::vector<Event> events_;
  bool deliver_ = true;
  std::set<std::string> failing_;
};

}  // namespace vexa::desktop::testing
