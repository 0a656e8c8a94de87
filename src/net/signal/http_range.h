#pragma once
// Evaluation of a "Range" request header against a file of known size
// (RFC 9110 section 14). Only the "bytes" unit and a single range are
// served; anything the server does not understand is ignored.

#include <cstdint>
#include <string_view>

namespace torvex::net::signal {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

struct RangeDecision {
  enum class Kind {
    Full,           // answer 200 with the whole file
    Partial,        // answer 206 with `range`
    Unsatisfiable,  // answer 416
  };
  Kind kind = Kind::Full;
  ByteRange range;
  bool operator==(const RangeDecision&) const = default;
};

// A malformed header, another unit or a request for several ranges yields
// Full; a well-formed request no range of which overlaps the file yields
// Unsatisfiable.
RangeDecision evaluate_range(std::string_view header, uint64_t size);

}  // namespace torvex::net::signal
