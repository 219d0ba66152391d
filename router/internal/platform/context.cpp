/*
 * Implements contexts as a chain of shared states, each with a stop source and an optional
 * deadline. Cancelling a state cancels its children through their links, while a deadline is
 * copied down and checked against the steady clock on each query.
 */
#include "router/internal/platform/context.h"

#include <cerrno>

namespace vexa::router::platform {

struct ContextState {
  std::stop_source source;
  std::optional<Context::TimePoint> deadline;
  std::shared_ptr<ContextState> parent;  // keeps the parent's token alive
  std::unique_ptr<Context::Hook> link;   // parent cancelled -> this cancelled
};

namespace {

std::shared_ptr<ContextState> Child(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent) {
    s->parent = parent;
    s->deadline = parent->deadline;
    // Captures the stop source and not `s`, which would own itself through its link and never be
    // freed. If the parent is already cancelled, the hook runs at once and the child starts
    // cancelled.
    std::stop_source src = s->source;
    s->link = std::make_unique<Context::Hook>(parent->source.get_token(),
                                              std::function<void()>([src]() mutable { src.request_stop(); }));
  }
  return s;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  // Cancellation is checked first, so it is the reason reported when the deadline has passed too.
  if (s_->source.stop_requested()) return Fail("context canceled", ECANCELED);
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline)
    return Fail("context deadline exceeded", ETIMEDOUT);
  return std::nullopt;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::unique_ptr<Context::Hook> Context::OnCancel(std::function<void()> fn) const {
  // A background context is never cancelled, so there is no hook.
  if (!s_) return nullptr;
  return std::make_unique<Hook>(s_->source.get_token(), std::move(fn));
}

CancelSource::CancelSource(const Context& parent) : s_(Child(parent.s_)) {}

void CancelSource::Cancel() { s_->source.request_stop(); }

Context WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto s = Child(parent.s_);
  // A child can only shorten the limit: with 5 s left on the parent, asking for 10 s keeps 5.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(s);
}

Context WithTimeout(const Context& parent, std::chrono::steady_clock::duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace vexa::router::platform
