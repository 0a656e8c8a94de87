// Limits wrong-PIN attempts per client address and in total, so that the
// PIN cannot be found by trying; a person who mistypes can still pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/log_limiter.h"

namespace torvex::net::signal {

class PairingGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    // Wrong PINs that one address may send in a row; then one more each
    // `address_refill`.
    double address_tries = 5;
    Clock::duration address_refill = std::chrono::minutes(1);
    // The same for all addresses together: one wrong try every 30 s on
    // average takes about half a year to find a six-digit PIN.
    double total_tries = 20;
    Clock::duration total_refill = std::chrono::seconds(30);
    // Addresses remembered at most; the oldest is forgotten first.
    std::size_t max_addresses = 4096;
    // Hellos refused during a lock-out: one log line at most this often.
    Clock::duration refused_log_interval = std::chrono::seconds(10);
  };

  PairingGuard() : PairingGuard(Limits{}, [] { return Clock::now(); }) {}
  PairingGuard(Limits limits, std::function<Clock::time_point()> now);

  // False while `address` (or everyone) is locked out: the PIN is then not
  // compared at all.
  bool may_try(const std::string& address) { return !locked_for(address); }
  // While `address` (or everyone) is locked out, the whole seconds until it
  // may try again (at least 1).
  std::optional<std::chrono::seconds> locked_for(const std::string& address);
  // A hello from `address` refused during a lock-out of `left`: logged, the
  // first at once and then as a count at most once per interval.
  void refused(const std::string& address, std::chrono::seconds left);
  // Records the outcome of a compared PIN. A wrong one that starts a
  // lock-out logs one line.
  void record(const std::string& address, bool matched);

  void reset();

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  void refill(Bucket& bucket, double capacity, Clock::duration refill, Clock::time_point now) const;
  Bucket& address_bucket(const std::string& address, Clock::time_point now);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  log::LogLimiter refused_log_;
  std::mutex mutex_;
  Bucket total_;
  std::map<std::string, Bucket> addresses_;
};

// The host's one guard, shared by every connection.
PairingGuard& shared_pairing_guard();

}  // namespace torvex::net::signal
