#pragma once
// The tests' one bounded wait: poll a condition until it holds or the bound
// passes. The caller's assertion on the result fails the test.

#include <chrono>
#include <thread>

namespace torvex::testkit {

// Whether `ready` held within `bound`, polled every `step`.
template <class Pred>
bool eventually(Pred&& ready, std::chrono::milliseconds bound = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace torvex::testkit
