#include "video/win/cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace torvex::video::win {

namespace {

CursorImage color_image(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info, std::span<const std::uint8_t> buffer) {
  CursorImage img{std::vector<std::uint8_t>(std::size_t{info.Width} * info.Height * 4), info.Width, info.Height,
                  kCursorColor};
  const std::size_t row = std::size_t{info.Width} * 4;
  for (std::uint32_t y = 0; y < info.Height; ++y) {
    std::size_t start = std::size_t{y} * info.Pitch;
    if (start >= buffer.size()) break;  // no bytes left for this row or any later one
    std::size_t n = std::min(row, buffer.size() - start);
    std::memcpy(img.bgra.data() + y * row, buffer.data() + start, n);
  }
  return img;
}

CursorImage monochrome_image(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info, std::span<const std::uint8_t> buffer) {
  const std::uint32_t h = info.Height / 2;
  CursorImage img{std::vector<std::uint8_t>(std::size_t{info.Width} * h * 4), info.Width, h, kCursorMonochrome};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < info.Width; ++x) {
      std::size_t and_at = std::size_t{y} * info.Pitch + x / 8;
      std::size_t xor_at = std::size_t{y + h} * info.Pitch + x / 8;
      if (and_at >= buffer.size() || xor_at >= buffer.size()) continue;  // stays all zero
      std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
      std::uint8_t* p = img.bgra.data() + (std::size_t{y} * info.Width + x) * 4;
      p[0] = (buffer[and_at] & bit) ? 0xFF : 0;
      p[1] = (buffer[xor_at] & bit) ? 0xFF : 0;
      p[2] = 0;
      p[3] = 0xFF;
    }
  }
  return img;
}

CursorImage masked_color_image(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info, std::span<const std::uint8_t> buffer) {
  CursorImage img{std::vector<std::uint8_t>(std::size_t{info.Width} * info.Height * 4), info.Width, info.Height,
                  kCursorMaskedColor};
  for (std::uint32_t y = 0; y < info.Height; ++y) {
    for (std::uint32_t x = 0; x < info.Width; ++x) {
      std::size_t at = std::size_t{y} * info.Pitch + std::size_t{x} * 4;
      if (at + 4 > buffer.size()) continue;  // stays all zero
      std::uint8_t* p = img.bgra.data() + (std::size_t{y} * info.Width + x) * 4;
      p[0] = buffer[at];
      p[1] = buffer[at + 1];
      p[2] = buffer[at + 2];
      p[3] = buffer[at + 3] ? 0xFF : 0;
    }
  }
  return img;
}

}  // namespace

Result<CursorImage> convert_pointer_shape(const DXGI_OUTDUPL_POINTER_SHAPE_INFO& info,
                                          std::span<const std::uint8_t> buffer) {
  switch (info.Type) {
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR: return color_image(info, buffer);
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME: return monochrome_image(info, buffer);
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR: return masked_color_image(info, buffer);
    default: return fail(fmt::format("unknown pointer shape type {}", info.Type));
  }
}

}  // namespace torvex::video::win
