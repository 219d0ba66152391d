// Context: the caller's cancellation, shared by every step of one request.
// Kept private to transport until the shared router type is in place.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace vexa::router::transport {

class Context {
 public:
  Context() : state_(std::make_shared<std::atomic<bool>>(false)) {}
  static Context background() { return Context(); }

  void cancel() const { state_->store(true); }
  bool done() const { return state_->load(); }
  std::string err() const { return done() ? "context_canceled" : ""; }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace vexa::router::transport
