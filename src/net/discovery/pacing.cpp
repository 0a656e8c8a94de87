#include "net/discovery/pacing.h"

#include <iterator>

namespace torvex::net::discovery {

std::chrono::milliseconds ConflictPacer::on_conflict(Clock::time_point now) {
  if (!recent_.empty() && now - recent_.back() >= kWindow) slowed_ = false;
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() >= kConflicts) {
    slowed_ = true;
    recent_.pop_front();  // only the last ones matter
  }
  return slowed_ ? kWait : std::chrono::milliseconds(0);
}

void UnicastLimiter::refill(Bucket& b, Clock::time_point now) {
  if (now <= b.at) return;
  const auto earned = static_cast<unsigned long long>((now - b.at) / kRefill);
  if (earned == 0) return;
  if (earned >= kBurst - b.tokens) {
    b.tokens = kBurst;
    b.at = now;
  } else {
    b.tokens += static_cast<unsigned>(earned);
    b.at += earned * kRefill;
  }
}

bool UnicastLimiter::allow(const boost::asio::ip::address& source, Clock::time_point now) {
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) {
      // Forget the addresses whose burst has come back in full.
      for (auto old = buckets_.begin(); old != buckets_.end();) {
        refill(old->second, now);
        old = old->second.tokens == kBurst ? buckets_.erase(old) : std::next(old);
      }
      if (buckets_.size() >= kMaxSources) return false;
    }
    it = buckets_.emplace(source, Bucket{kBurst, now}).first;
  }
  Bucket& b = it->second;
  refill(b, now);
  if (b.tokens == 0) return false;
  --b.tokens;
  return true;
}

}  // namespace torvex::net::discovery
