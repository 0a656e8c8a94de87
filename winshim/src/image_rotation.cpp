#include "image_rotation.h"

#include <cstring>

namespace winshim::gfx {

void turn_clockwise(const PixelRows& in, const PixelRows& out, unsigned quarter_turns) {
  const std::uint32_t w = in.width, h = in.height;
  auto src = [&](std::uint32_t x, std::uint32_t y) { return in.data + std::size_t{y} * in.pitch + std::size_t{x} * 4; };
  switch (quarter_turns % 4) {
    case 0:
      for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.data + y * out.pitch, src(0, y), std::size_t{w} * 4);
      return;
    case 1:  // out(x, y) = in(y, h - 1 - x)
      for (std::uint32_t y = 0; y < w; ++y)
        for (std::uint32_t x = 0; x < h; ++x) std::memcpy(out.data + y * out.pitch + x * 4, src(y, h - 1 - x), 4);
      return;
    case 2:  // out(x, y) = in(w - 1 - x, h - 1 - y)
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          std::memcpy(out.data + y * out.pitch + x * 4, src(w - 1 - x, h - 1 - y), 4);
      return;
    default:  // 3: out(x, y) = in(w - 1 - y, x)
      for (std::uint32_t y = 0; y < w; ++y)
        for (std::uint32_t x = 0; x < h; ++x) std::memcpy(out.data + y * out.pitch + x * 4, src(w - 1 - y, x), 4);
      return;
  }
}

}  // namespace winshim::gfx
