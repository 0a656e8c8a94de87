#include "net/signal/pairing_guard.h"

#include <algorithm>

#include "common/log.h"

namespace torvex::net::signal {

namespace {
constexpr std::string_view kTarget = log::target::kSignal;

// Rounded up: no one is told to come back too soon.
std::chrono::seconds until_next(double tokens, PairingGuard::Clock::duration refill) {
  const auto wait = std::chrono::ceil<std::chrono::seconds>(refill * std::max(0.0, 1.0 - tokens));
  return std::max(wait, std::chrono::seconds(1));
}
}  // namespace

PairingGuard::PairingGuard(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits),
      now_(std::move(now)),
      refused_log_(limits_.refused_log_interval),
      total_{limits_.total_tries, now_()} {}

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

std::optional<std::chrono::seconds> PairingGuard::locked_for(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  std::optional<std::chrono::seconds> left;
  refill(total_, limits_.total_tries, limits_.total_refill, now);
  if (total_.tokens < 1) left = until_next(total_.tokens, limits_.total_refill);
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    refill(it->second, limits_.address_tries, limits_.address_refill, now);
    if (it->second.tokens < 1) {
      left = std::max(left.value_or(std::chrono::seconds(0)), until_next(it->second.tokens, limits_.address_refill));
    }
  }
  return left;
}

void PairingGuard::refused(const std::string& address, std::chrono::seconds left) {
  const auto left_out = refused_log_.admit(now_());
  if (!left_out) return;
  if (*left_out == 0) {
    TLOG_WARN(kTarget, "hello from {} refused: pairing locked for {}s", address, left.count());
  } else {
    TLOG_WARN(kTarget, "hello from {} refused: pairing locked for {}s (and {} more refused since the last such line)",
              address, left.count(), *left_out);
  }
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
  refused_log_.reset();
  std::lock_guard lock(mutex_);
  addresses_.clear();
  total_ = Bucket{limits_.total_tries, now_()};
}

PairingGuard& shared_pairing_guard() {
  static PairingGuard guard;
  return guard;
}

}  // namespace torvex::net::signal
