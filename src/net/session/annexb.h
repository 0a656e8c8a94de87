// Small facts about H.264 access units in Annex-B form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex::net::session {

// True when the access unit holds an IDR slice (NAL unit type 5).
inline bool has_idr_slice(std::span<const std::uint8_t> au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((au[i + 3] & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

}  // namespace torvex::net::session
