// How often the responder may act on what others send: probing again after
// name conflicts (RFC 6762 section 8) and direct answers to one-shot
// resolvers (section 6.7). Time is passed in, so no clock is read here.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace torvex::net::discovery {

using Clock = std::chrono::steady_clock;

// After losing a simultaneous-probe tie-break: wait, then probe the same names again.
inline constexpr std::chrono::milliseconds kTieBreakWait{1000};

// Conflicts of one service: after 15 within any 10 s, each further probe
// attempt waits 5 s, until 10 s have passed without a conflict.
class ConflictPacer {
 public:
  static constexpr std::size_t kConflicts = 15;
  static constexpr std::chrono::milliseconds kWindow{10000};
  static constexpr std::chrono::milliseconds kWait{5000};

  // Counts a conflict at `now`; the wait before probing again.
  std::chrono::milliseconds on_conflict(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // the conflicts of the last kWindow
  bool slowed_ = false;
};

// Direct answers per source address: a burst of kBurst, then one per
// kRefill. At most kMaxSources addresses are tracked; while all of them are
// busy, a new address gets no answer.
class UnicastLimiter {
 public:
  static constexpr unsigned kBurst = 5;
  static constexpr std::chrono::milliseconds kRefill{200};
  static constexpr std::size_t kMaxSources = 256;

  // True when an answer to `source` may go out at `now` (and counts it).
  bool allow(const boost::asio::ip::address& source, Clock::time_point now);

 private:
  struct Bucket {
    unsigned tokens = kBurst;
    Clock::time_point at;  // when `tokens` was last brought up to date
  };
  static void refill(Bucket& b, Clock::time_point now);
  std::map<boost::asio::ip::address, Bucket> buckets_;
};

}  // namespace torvex::net::discovery
