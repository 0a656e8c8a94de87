// The animated test picture of the simulated desktop and its time stripe.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "winshim/sim/graphics.h"

namespace winshim::sim {
namespace {

constexpr int kStripeCells = 64;
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 40) - 1;

UINT stripe_height(UINT height) { return std::max<UINT>(height / 36, 2); }

void fill_rect(std::uint8_t* bgra, UINT pitch, UINT width, UINT height, long x0, long y0, long x1, long y1,
               std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  x0 = std::clamp<long>(x0, 0, width);
  x1 = std::clamp<long>(x1, 0, width);
  y0 = std::clamp<long>(y0, 0, height);
  y1 = std::clamp<long>(y1, 0, height);
  for (long y = y0; y < y1; ++y) {
    std::uint8_t* p = bgra + std::size_t(y) * pitch + std::size_t(x0) * 4;
    for (long x = x0; x < x1; ++x, p += 4) p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  }
}

// Seven-segment digits: segments a..g as bits 0..6.
constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

void draw_digit(std::uint8_t* bgra, UINT pitch, UINT width, UINT height, long x, long y, long w, int digit) {
  long h = 2 * w, t = std::max<long>(w / 5, 1);
  struct Seg {
    long x0, y0, x1, y1;
  };
  const Seg segs[7] = {
      {0, 0, w, t},
      {w - t, 0, w, h / 2},
      {w - t, h / 2, w, h},
      {0, h - t, w, h},
      {0, h / 2, t, h},
      {0, 0, t, h / 2},
      {0, h / 2 - t / 2, w, h / 2 + (t + 1) / 2},
  };
  for (int s = 0; s < 7; ++s)
    if (kSegments[digit] & (1 << s))
      fill_rect(bgra, pitch, width, height, x + segs[s].x0, y + segs[s].y0, x + segs[s].x1, y + segs[s].y1, 255, 255,
                255);
}

// The still background: a colour ramp, kept per size.
const std::vector<std::uint8_t>& background(UINT width, UINT height) {
  static std::mutex mutex;
  static std::map<std::pair<UINT, UINT>, std::vector<std::uint8_t>> cache;
  std::lock_guard lock(mutex);
  auto& bg = cache[{width, height}];
  if (bg.empty()) {
    bg.resize(std::size_t(width) * height * 4);
    for (UINT y = 0; y < height; ++y)
      for (UINT x = 0; x < width; ++x) {
        std::uint8_t* p = bg.data() + (std::size_t(y) * width + x) * 4;
        p[0] = static_cast<std::uint8_t>(x * 255 / std::max<UINT>(width - 1, 1));
        p[1] = static_cast<std::uint8_t>(y * 255 / std::max<UINT>(height - 1, 1));
        p[2] = 0x40;
        p[3] = 255;
      }
  }
  return bg;
}

}  // namespace

void render_test_picture(std::uint64_t frame, std::uint64_t time_us, std::uint8_t* bgra, UINT pitch, UINT width,
                         UINT height) {
  const auto& bg = background(width, height);
  for (UINT y = 0; y < height; ++y)
    std::memcpy(bgra + std::size_t(y) * pitch, bg.data() + std::size_t(y) * width * 4, std::size_t(width) * 4);

  // Two squares, one moving across, one moving down.
  long side = std::max<long>(height / 8, 4);
  long span_x = std::max<long>(long(width) - side, 1), span_y = std::max<long>(long(height) - side, 1);
  long ax = long((frame * 7) % span_x), ay = long(height) / 3;
  fill_rect(bgra, pitch, width, height, ax, ay, ax + side, ay + side, 255, 255, 255);
  long bx = long(width) * 2 / 3, by = long((frame * 5) % span_y);
  fill_rect(bgra, pitch, width, height, bx, by, bx + side, by + side, 0, 0, 255);

  // The frame number, eight digits on a dark plate.
  long dw = std::max<long>(width / 40, 6), gap = dw / 2;
  long x0 = long(width) / 20, y0 = long(height) - 3 * dw;
  fill_rect(bgra, pitch, width, height, x0 - gap, y0 - gap, x0 + 8 * (dw + gap) + gap, y0 + 2 * dw + gap, 0, 0, 0);
  std::uint64_t n = frame;
  for (int i = 7; i >= 0; --i, n /= 10)
    draw_digit(bgra, pitch, width, height, x0 + i * (dw + gap), y0, dw, int(n % 10));

  // The stripe: 64 cells, bit i of (frame mod 2^24) << 40 | time, white for 1.
  std::uint64_t bits = ((frame & 0xFFFFFF) << 40) | (time_us & kTimeMask);
  UINT sh = std::min(stripe_height(height), height);
  for (int i = 0; i < kStripeCells; ++i) {
    std::uint8_t v = (bits >> i) & 1 ? 255 : 0;
    fill_rect(bgra, pitch, width, height, long(i) * width / kStripeCells, 0, long(i + 1) * width / kStripeCells, sh, v,
              v, v);
  }
}

std::uint64_t desktop_clock_us() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) & kTimeMask;
}

StripeValue read_time_stripe(const std::function<int(UINT x, UINT y)>& luma, UINT width, UINT height) {
  std::uint64_t bits = 0;
  UINT y = stripe_height(height) / 2;
  for (int i = 0; i < kStripeCells; ++i) {
    UINT x = UINT((2 * std::uint64_t(i) + 1) * width / (2 * kStripeCells));
    if (luma(x, y) >= 128) bits |= std::uint64_t{1} << i;
  }
  return {std::uint32_t(bits >> 40), bits & kTimeMask};
}

}  // namespace winshim::sim
