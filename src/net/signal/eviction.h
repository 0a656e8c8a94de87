#pragma once

#include <chrono>

namespace torvex::net::signal {

// What a connection is doing when the server must make room, in the order in
// which connections are dropped.
enum class ConnectionStage {
  // Reading a body no route reads, or what follows a refused request: nobody
  // waits for what it brings.
  DroppingInput,
  // Idle before the first byte of a request (a new or a kept-alive connection).
  WaitingForRequest,
  // Between the first byte of a request and its last header byte.
  ReadingHeader,
};

// What the server knows of a connection when it must make room.
struct EvictionCandidate {
  ConnectionStage stage;
  std::chrono::steady_clock::time_point since;  // in this stage
};

// Whether `a` makes room before `b`: by stage in the order above, and of two
// alike the one that has been so longest.
inline bool evicted_before(const EvictionCandidate& a, const EvictionCandidate& b) {
  if (a.stage != b.stage) return a.stage < b.stage;
  return a.since < b.since;
}

}  // namespace torvex::net::signal
