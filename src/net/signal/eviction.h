#pragma once

#include <chrono>

namespace torvex::net::signal {

// What the server knows of a connection when it must make room.
struct EvictionCandidate {
  bool waiting_for_request;  // else reading one
  std::chrono::steady_clock::time_point since;
};

// Whether `a` makes room before `b`: a connection waiting for its request
// before one reading a request, and of two alike the one that has been so
// longest.
inline bool evicted_before(const EvictionCandidate& a, const EvictionCandidate& b) {
  if (a.waiting_for_request != b.waiting_for_request) return a.waiting_for_request;
  return a.since < b.since;
}

}  // namespace torvex::net::signal
