// Quarter turns of 4-byte pixel images: the rotated desktop behind output
// duplication and the stream rotation of the video processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winshim::gfx {

struct PixelRows {
  std::uint8_t* data;
  std::size_t pitch;
  std::uint32_t width, height;
};

// Writes `in` turned clockwise by `quarter_turns` (taken modulo 4) into
// `out`, which is `in`'s size for an even count and its transpose for an
// odd one.
void turn_clockwise(const PixelRows& in, const PixelRows& out, unsigned quarter_turns);

}  // namespace winshim::gfx
