#include "nv12_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "nv12_scaler.h"

namespace winshim::gfx {
namespace {

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::size_t kPad = 7;  // bytes past each row, which no kernel may write

struct Rgb {
  std::uint8_t r, g, b;
};

// A picture of 4-byte pixels, R at byte 0 when `rgba` (else B).
struct Picture {
  std::uint32_t width, height;
  bool rgba;
  std::vector<std::uint8_t> bytes;

  Picture(std::uint32_t w, std::uint32_t h, bool rgba_order) : width(w), height(h), rgba(rgba_order) {
    bytes.assign(pitch() * h, 0);
  }
  std::size_t pitch() const { return std::size_t{width} * 4 + 12; }
  void set(std::uint32_t x, std::uint32_t y, Rgb c) {
    std::uint8_t* p = &bytes[y * pitch() + x * 4];
    p[0] = rgba ? c.r : c.b;
    p[1] = c.g;
    p[2] = rgba ? c.b : c.r;
    p[3] = 0xff;
  }
  RgbImage image() const { return {bytes.data(), pitch(), width, height}; }
};

struct Nv12 {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;

  Nv12(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
    bytes.assign(pitch() * (h + chroma_rows()), kUntouched);
  }
  std::size_t row_bytes() const { return (width + 1) / 2 * 2; }
  std::size_t pitch() const { return row_bytes() + kPad; }
  std::uint32_t chroma_rows() const { return (height + 1) / 2; }
  std::uint8_t* chroma() { return bytes.data() + pitch() * height; }
  Nv12Image image() { return {bytes.data(), chroma(), pitch(), width, height}; }
  std::uint8_t y(std::uint32_t x, std::uint32_t row) const { return bytes[row * pitch() + x]; }
  std::uint8_t cb(std::uint32_t x, std::uint32_t row) const { return bytes[(height + row / 2) * pitch() + x / 2 * 2]; }
  std::uint8_t cr(std::uint32_t x, std::uint32_t row) const {
    return bytes[(height + row / 2) * pitch() + x / 2 * 2 + 1];
  }
};

// Every colour space the video processor converts to, for both input ranges
// and both byte orders.
struct Setting {
  Matrix matrix;
  bool studio_input;
  bool rgba;
};
std::vector<Setting> all_settings() {
  std::vector<Setting> out;
  for (bool bt709 : {false, true})
    for (bool studio : {false, true})
      for (bool studio_input : {false, true})
        for (bool rgba : {false, true}) out.push_back({{bt709, studio}, studio_input, rgba});
  return out;
}
std::string name(const Setting& s) {
  return std::string(s.matrix.bt709 ? "BT.709" : "BT.601") + (s.matrix.studio ? " studio" : " full") +
         (s.studio_input ? ", studio RGB" : ", full RGB") + (s.rgba ? ", RGBA" : ", BGRA");
}

Nv12 convert(const Picture& in, const Setting& s, Nv12Path path) {
  Nv12 out(in.width, in.height);
  convert_to_nv12(in.image(), out.image(), coefficients(s.matrix, s.studio_input, s.rgba), path);
  return out;
}

// The pictures that reach the edges: the extreme colours in blocks, single
// pixels that differ from their 2x2 neighbours, and noise.
enum class Content { Extremes, Checker, Noise };

const Rgb kExtremes[] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},  {0, 0, 255},
                         {255, 255, 0}, {0, 255, 255},   {255, 0, 255}, {16, 16, 16}, {235, 235, 235}};

Picture make(std::uint32_t w, std::uint32_t h, bool rgba, Content content) {
  Picture p(w, h, rgba);
  std::mt19937 random(w * 131 + h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      switch (content) {
        case Content::Extremes: p.set(x, y, kExtremes[(x / 3 + y / 2) % std::size(kExtremes)]); break;
        case Content::Checker: p.set(x, y, (x + y) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}); break;
        case Content::Noise: {
          auto v = random();
          p.set(x, y, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)});
          break;
        }
      }
    }
  return p;
}

// Widths around the SSE2 (16) and AVX2 (32) steps, odd ones, and odd heights.
const std::array<std::array<std::uint32_t, 2>, 16> kSizes = {{{1, 1},
                                                              {2, 2},
                                                              {3, 1},
                                                              {5, 3},
                                                              {15, 2},
                                                              {16, 2},
                                                              {17, 5},
                                                              {31, 4},
                                                              {32, 2},
                                                              {33, 3},
                                                              {47, 2},
                                                              {48, 6},
                                                              {63, 7},
                                                              {64, 2},
                                                              {97, 9},
                                                              {1920, 4}}};

// No kernel writes outside its rows.
void expect_padding_untouched(const Nv12& out) {
  for (std::uint32_t row = 0; row < out.height + out.chroma_rows(); ++row)
    for (std::size_t x = out.row_bytes(); x < out.pitch(); ++x)
      ASSERT_EQ(out.bytes[row * out.pitch() + x], kUntouched) << "row " << row << " byte " << x;
}

TEST(Nv12Kernels, SimdPathsGiveTheReferenceBytes) {
  std::vector<Nv12Path> paths;
  for (Nv12Path p : {Nv12Path::Sse2, Nv12Path::Avx2})
    if (available(p)) paths.push_back(p);
  if (paths.empty()) GTEST_SKIP() << "no SIMD path in this build or on this processor";
  for (const auto& [w, h] : kSizes)
    for (Content content : {Content::Extremes, Content::Checker, Content::Noise})
      for (const Setting& s : all_settings()) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " content " << int(content) << ", " << name(s));
        const Picture in = make(w, h, s.rgba, content);
        const Nv12 want = convert(in, s, Nv12Path::Reference);
        expect_padding_untouched(want);
        for (Nv12Path path : paths) {
          SCOPED_TRACE(path == Nv12Path::Sse2 ? "SSE2" : "AVX2");
          const Nv12 got = convert(in, s, path);
          ASSERT_EQ(got.bytes, want.bytes);
        }
      }
}

TEST(Nv12Kernels, FastestPathIsTheDefault) {
  EXPECT_TRUE(available(fastest_nv12_path()));
  if (available(Nv12Path::Avx2)) {
    EXPECT_EQ(fastest_nv12_path(), Nv12Path::Avx2);
  }
  const Setting s{{true, true}, false, false};
  const Picture in = make(97, 9, false, Content::Noise);
  Nv12 by_default(in.width, in.height);
  convert_to_nv12(in.image(), by_default.image(), coefficients(s.matrix, s.studio_input, s.rgba));
  EXPECT_EQ(by_default.bytes, convert(in, s, fastest_nv12_path()).bytes);
}

// The reference against the published values of the colour spaces.
TEST(Nv12Kernels, ReferenceGivesTheStandardValues) {
  struct Case {
    Matrix matrix;
    bool studio_input;
    Rgb in;
    int y, cb, cr;
  };
  const Case cases[] = {
      {{false, true}, false, {0, 0, 0}, 16, 128, 128},
      {{false, true}, false, {255, 255, 255}, 235, 128, 128},
      {{false, true}, false, {255, 0, 0}, 81, 90, 240},
      {{false, true}, false, {0, 255, 0}, 145, 54, 34},
      {{false, true}, false, {0, 0, 255}, 41, 240, 110},
      {{true, true}, false, {255, 0, 0}, 63, 102, 240},
      {{true, true}, false, {0, 255, 0}, 173, 42, 26},
      {{true, true}, false, {0, 0, 255}, 32, 240, 118},
      {{true, false}, false, {255, 255, 255}, 255, 128, 128},
      {{true, false}, false, {255, 0, 0}, 54, 99, 255},
      {{false, false}, false, {0, 0, 255}, 29, 255, 107},
      // Studio RGB: its black and white are the output's, values beyond them clamp.
      {{true, true}, true, {16, 16, 16}, 16, 128, 128},
      {{true, true}, true, {235, 235, 235}, 235, 128, 128},
      {{true, false}, true, {0, 0, 0}, 0, 128, 128},
      {{true, false}, true, {255, 255, 255}, 255, 128, 128},
      {{true, false}, true, {255, 0, 0}, 44, 94, 255},
  };
  for (const Case& c : cases)
    for (bool rgba : {false, true}) {
      const Setting s{c.matrix, c.studio_input, rgba};
      SCOPED_TRACE(testing::Message() << name(s) << " rgb " << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b));
      Picture in(3, 3, rgba);
      for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) in.set(x, y, c.in);
      const Nv12 out = convert(in, s, Nv12Path::Reference);
      // Every pixel and block, the odd last ones included.
      for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) {
          EXPECT_NEAR(out.y(x, y), c.y, 1) << x << "," << y;
          EXPECT_NEAR(out.cb(x, y), c.cb, 1) << x << "," << y;
          EXPECT_NEAR(out.cr(x, y), c.cr, 1) << x << "," << y;
        }
    }
}

// Each chroma pair comes from its own 2x2 block; an odd last column or row
// stands for the missing one.
TEST(Nv12Kernels, ReferenceChromaIsTheBlockAverage) {
  const Setting s{{true, false}, false, false};
  Picture in(3, 3, false);
  const Rgb blue{0, 0, 255}, red{255, 0, 0};
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) in.set(x, y, x < 2 && y < 2 ? blue : red);
  in.set(1, 1, red);  // one red pixel of four in the first block
  const Nv12 out = convert(in, s, Nv12Path::Reference);
  Picture all_blue(2, 2, false), all_red(2, 2, false);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) {
      all_blue.set(x, y, blue);
      all_red.set(x, y, red);
    }
  const Nv12 b = convert(all_blue, s, Nv12Path::Reference), r = convert(all_red, s, Nv12Path::Reference);
  EXPECT_NEAR(out.cb(0, 0), (3 * b.cb(0, 0) + r.cb(0, 0)) / 4.0, 1);
  EXPECT_NEAR(out.cr(0, 0), (3 * b.cr(0, 0) + r.cr(0, 0)) / 4.0, 1);
  for (auto [x, y] : {std::array<std::uint32_t, 2>{2, 0}, {0, 2}, {2, 2}}) {
    EXPECT_EQ(out.cb(x, y), r.cb(0, 0)) << x << "," << y;
    EXPECT_EQ(out.cr(x, y), r.cr(0, 0)) << x << "," << y;
  }
}

// libswscale filters and rounds its own way: the same colours within a small
// distance, on pictures whose 2x2 blocks are of one colour. Sizes are even, as
// NV12 textures are; the input is full-range RGB (libswscale takes RGB as full
// range whatever it is told).
TEST(Nv12Kernels, ScalerAtTheSameSizeMatchesTheReference) {
  constexpr int kTolerance = 1;
  for (const auto& [w, h] : kSizes) {
    if (w % 2 || h % 2) continue;
    for (const Setting& s : all_settings()) {
      if (s.studio_input) continue;
      SCOPED_TRACE(testing::Message() << w << "x" << h << ", " << name(s));
      Picture in(w, h, s.rgba);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) in.set(x, y, kExtremes[(x / 8 + y / 8) % std::size(kExtremes)]);
      const Nv12 want = convert(in, s, Nv12Path::Reference);
      Nv12 got(w, h);
      Nv12Scaler scaler;
      ASSERT_EQ(scaler.convert(in.image(), s.rgba, got.image(), s.matrix, s.studio_input), S_OK);
      for (std::uint32_t row = 0; row < h + got.chroma_rows(); ++row)
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t at = row * got.pitch() + x;
          ASSERT_NEAR(got.bytes[at], want.bytes[at], kTolerance)
              << (row < h ? "luma" : "chroma") << " row " << row << " byte " << x;
        }
    }
  }
}

}  // namespace
}  // namespace winshim::gfx
