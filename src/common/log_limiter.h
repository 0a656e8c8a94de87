// Keeps a flood of like events to a few log lines: the first is written at
// once, the ones after it are counted, and the next line, written no sooner
// than `interval` after the last, names how many went unwritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace torvex::log {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(Clock::duration interval) : interval_(interval) {}

  // One event at `now`. Nullopt when it is only counted; otherwise its line
  // is to be written now, naming the returned number of events counted
  // since the last line (0 for the first of a quiet spell).
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_line_ && now - *last_line_ < interval_) {
      ++unwritten_;
      return std::nullopt;
    }
    last_line_ = now;
    const std::uint64_t skipped = unwritten_;
    unwritten_ = 0;
    return skipped;
  }

  // As new: the next event is written at once.
  void reset() {
    std::lock_guard lock(mutex_);
    last_line_.reset();
    unwritten_ = 0;
  }

  // The events counted since the last line, and from now on none.
  std::uint64_t take_unwritten() {
    std::lock_guard lock(mutex_);
    const std::uint64_t skipped = unwritten_;
    unwritten_ = 0;
    return skipped;
  }

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t unwritten_ = 0;
};

}  // namespace torvex::log
