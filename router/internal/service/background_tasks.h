// BackgroundTasks: work a service operation leaves running after its reply
// (a queued plan selection, the completion of a slow plan apply). The tasks
// use the service's helpers, so the service waits for them before it goes:
// a process that must not wait (the command line, which exits right after
// printing its reply) ends them by exiting without destroying the service.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vexa::router::service {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { Wait(); }

  void Start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(task));
  }

  // Returns once every task started so far, and every task they started, has ended.
  void Wait() {
    for (;;) {
      std::list<std::thread> running;
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) return;
        running.swap(threads_);
      }
      for (auto& t : running) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
};

}  // namespace vexa::router::service
