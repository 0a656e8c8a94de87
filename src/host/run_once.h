#pragma once
// A run-once guard: the first caller runs the action, callers that arrive
// meanwhile wait for it to finish, and every later call is a plain read.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace torvex::host {

class RunOnce {
 public:
  // `action` must not throw.
  template <class F>
  void run(F&& action) {
    if (state_.load(std::memory_order_acquire) == State::done) return;
    std::unique_lock lock(mutex_);
    if (state_.load(std::memory_order_relaxed) == State::not_run) {
      state_.store(State::running, std::memory_order_relaxed);
      lock.unlock();
      action();
      lock.lock();
      state_.store(State::done, std::memory_order_release);
      finished_.notify_all();
      return;
    }
    finished_.wait(lock, [&] { return state_.load(std::memory_order_relaxed) == State::done; });
  }

 private:
  enum class State { not_run, running, done };
  std::atomic<State> state_{State::not_run};
  std::mutex mutex_;
  std::condition_variable finished_;
};

}  // namespace torvex::host
