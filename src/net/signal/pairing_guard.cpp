#include "net/signal/pairing_guard.h"

#include <algorithm>

#include "common/log.h"

namespace torvex::net::signal {

namespace {
constexpr std::string_view kTarget = log::target::kSignal;

std::chrono::seconds until_next(double tokens, PairingGuard::Clock::duration refill) {
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(refill * std::max(0.0, 1.0 - tokens));
  return std::max(wait, std::chrono::seconds(1));
}
}  // namespace

PairingGuard::PairingGuard(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), total_{limits_.total_tries, now_()} {}

void PairingGuard::refill(Bucket& bucket, double capacity, Clock::duration refill, Clock::time_point now) const {
  if (now > bucket.updated) {
    const double gained = std::chrono::duration<double>(now - bucket.updated) / std::chrono::duration<double>(refill);
    bucket.tokens = std::min(capacity, bucket.tokens + gained);
  }
  bucket.updated = std::max(bucket.updated, now);
}

PairingGuard::Bucket& PairingGuard::address_bucket(const std::string& address, Clock::time_point now) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    if (addresses_.size() >= limits_.max_addresses) {
      auto oldest = std::min_element(addresses_.begin(), addresses_.end(),
                                     [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
      addresses_.erase(oldest);
    }
    it = addresses_.emplace(address, Bucket{limits_.address_tries, now}).first;
  }
  refill(it->second, limits_.address_tries, limits_.address_refill, now);
  return it->second;
}

bool PairingGuard::may_try(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  refill(total_, limits_.total_tries, limits_.total_refill, now);
  if (total_.tokens < 1) return false;
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return true;
  refill(it->second, limits_.address_tries, limits_.address_refill, now);
  return it->second.tokens >= 1;
}

void PairingGuard::record(const std::string& address, bool matched) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (matched) {
    addresses_.erase(address);
    return;
  }
  Bucket& own = address_bucket(address, now);
  refill(total_, limits_.total_tries, limits_.total_refill, now);
  own.tokens = std::max(0.0, own.tokens - 1);
  total_.tokens = std::max(0.0, total_.tokens - 1);
  if (total_.tokens < 1) {
    TLOG_WARN(kTarget, "pairing locked for everyone for {}s after repeated wrong PINs",
              until_next(total_.tokens, limits_.total_refill).count());
  } else if (own.tokens < 1) {
    TLOG_WARN(kTarget, "pairing locked for {} for {}s after repeated wrong PINs", address,
              until_next(own.tokens, limits_.address_refill).count());
  }
}

void PairingGuard::reset() {
  std::lock_guard lock(mutex_);
  addresses_.clear();
  total_ = Bucket{limits_.total_tries, now_()};
}

PairingGuard& shared_pairing_guard() {
  static PairingGuard guard;
  return guard;
}

}  // namespace torvex::net::signal
