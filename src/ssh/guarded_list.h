// GuardedList: a mutex-protected list shared by every thread that holds it.
// When a thread leaves the lock by an exception the list is marked broken for
// the rest of its life; a broken list stays usable without failing: appends
// are dropped, takes and copies give nothing, clears do nothing. Operations that
// run alongside therefore never fail because of a diagnostics list.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace vexa::desktop {

template <class T>
class GuardedList {
 public:
  void append(T item) {
    with_items([&](std::vector<T>& items) { items.push_back(std::move(item)); });
  }

  std::vector<T> take() {
    std::vector<T> out;
    with_items([&](std::vector<T>& items) { out.swap(items); });
    return out;
  }

  std::vector<T> copy() {
    std::vector<T> out;
    with_items([&](std::vector<T>& items) { out = items; });
    return out;
  }

  void clear() {
    with_items([](std::vector<T>& items) { items.clear(); });
  }

  // Runs `fn` on the items under the lock, unless the list is broken.
  template <class Fn>
  void with_items(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
      fn(items_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  bool broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
  bool broken_ = false;
};

}  // namespace vexa::desktop
