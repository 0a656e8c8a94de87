#include "video/win/cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvex::video::win {
namespace {

DXGI_OUTDUPL_POINTER_SHAPE_INFO shape(UINT type, UINT w, UINT h, UINT pitch) { return {type, w, h, pitch, {0, 0}}; }

std::vector<std::uint8_t> px(const CursorImage& img, UINT x, UINT y) {
  auto at = img.bgra.begin() + (y * img.width + x) * 4;
  return {at, at + 4};
}

using Bytes = std::vector<std::uint8_t>;

TEST(CursorShape, ColourRowsAreCopiedAndCutAtTheBufferEnd) {
  // 2x3, pitch 12 (4 bytes of padding per row); the buffer ends inside row 1.
  Bytes src = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99, 11, 12, 13, 14, 15, 16};
  auto img = convert_pointer_shape(shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 2, 3, 12), src);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mode, 0u);
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 3u);
  EXPECT_EQ(img->bgra, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CursorShape, MonochromeHalvesTheHeightAndReadsMasksMostSignificantBitFirst) {
  // 32x64: AND rows 0..31, XOR rows 32..63, pitch 4.
  Bytes src(4 * 64, 0);
  src[0] = 0x80;          // AND bit of (0, 0)
  src[32 * 4] = 0xC0;     // XOR bits of (0, 0) and (1, 0)
  src[5 * 4 + 1] = 0x01;  // AND bit of (15, 5)
  auto img = convert_pointer_shape(shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 32, 64, 4), src);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mode, 1u);
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 32u);
  EXPECT_EQ(px(*img, 0, 0), (Bytes{0xFF, 0xFF, 0, 0xFF}));
  EXPECT_EQ(px(*img, 1, 0), (Bytes{0, 0xFF, 0, 0xFF}));
  EXPECT_EQ(px(*img, 2, 0), (Bytes{0, 0, 0, 0xFF}));
  EXPECT_EQ(px(*img, 15, 5), (Bytes{0xFF, 0, 0, 0xFF}));
}

TEST(CursorShape, MonochromePixelsWhoseMaskBytesLieOutsideTheBufferStayZero) {
  // 8x4 with pitch 1: the XOR rows 2 and 3 need bytes 2 and 3; only 3 bytes came.
  Bytes src = {0xFF, 0xFF, 0x00};
  auto img = convert_pointer_shape(shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 8, 4, 1), src);
  ASSERT_TRUE(img);
  EXPECT_EQ(px(*img, 3, 0), (Bytes{0xFF, 0, 0, 0xFF}));
  EXPECT_EQ(px(*img, 3, 1), (Bytes{0, 0, 0, 0}));
}

TEST(CursorShape, MaskedColourTurnsAlphaIntoAFlag) {
  Bytes src = {10, 20, 30, 0x01, 40, 50, 60, 0x00, 70, 80, 90};  // the third pixel is cut short
  auto img = convert_pointer_shape(shape(DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 3, 1, 12), src);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mode, 2u);
  EXPECT_EQ(px(*img, 0, 0), (Bytes{10, 20, 30, 0xFF}));
  EXPECT_EQ(px(*img, 1, 0), (Bytes{40, 50, 60, 0}));
  EXPECT_EQ(px(*img, 2, 0), (Bytes{0, 0, 0, 0}));
}

TEST(CursorShape, UnknownTypeIsAnError) {
  for (UINT type : {0u, 3u, 8u}) {
    auto img = convert_pointer_shape(shape(type, 4, 4, 16), Bytes(64, 1));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), "unknown pointer shape type " + std::to_string(type));
  }
}

}  // namespace
}  // namespace torvex::video::win
