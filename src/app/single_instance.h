// One wizard at a time for each user: two deploying to one router at once
// would each switch its service off and on. The first start holds an advisory
// lock on instance.lock in the application's data folder for as long as it
// runs (the system lets go of it when the process ends, however it ends: no
// leftover file can stand in for a running program) and listens on an
// abstract unix socket whose random name it writes into that file. A later
// start finds the lock held and asks the first, over that socket, to show its
// wizard; it then ends, saying what the first did. Each side talks only to a
// peer of its own user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/app/quit_signals.h"
#include "src/local/unique_fd.h"
#include "src/result.h"

namespace vexa::desktop::app {

class SingleInstance;

// What a start is: the first (`instance` set, holding the lock) or a later one,
// with the first's answer to its request.
struct InstanceClaim {
  std::unique_ptr<SingleInstance> instance;
  bool shown = false;  // a later start: the first showed its wizard
  std::string answer;  // a later start: what the first did, or why it could not
};

// Takes the lock in `folder` (made when missing), or asks its holder to show
// its wizard and waits for its answer. A holder that is just starting or
// ending may not answer: the lock is tried again and the holder asked again,
// waiting between tries through `quit` (a quit signal ends the tries and the
// wait for an answer). All of it within `limit`.
// Errors: the lock file cannot be made or locked, or the holder never answered.
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, QuitSignals& quit,
                                     std::chrono::milliseconds limit);

class SingleInstance {
 public:
  SingleInstance(UniqueFd lock, UniqueFd listener);
  ~SingleInstance();  // stops serving; the lock goes with this object
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Answers later starts on a thread of its own until stop_serving(): `show`
  // runs for each request, and its text or error is what that start says.
  void serve(std::function<Result<std::string>()> show);
  void stop_serving();

 private:
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd stop_;  // readable once stop_serving() was called
  std::thread thread_;
};

}  // namespace vexa::desktop::app
