// Same-size conversion of 4-byte RGB pixels to NV12: the reference kernel and
// its SIMD versions, which give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winshim::gfx {

// The YCbCr matrix and range of an output colour space.
struct Matrix {
  bool bt709;
  bool studio;
};

// Fixed-point (15 fraction bits) coefficients of the RGB -> YCbCr matrix, in
// the byte order of the input pixels (0, 1, 2).
struct Coefficients {
  std::int16_t y[3], cb[3], cr[3];
  std::int32_t y_offset;  // luma offset and rounding, for a shift by 15
  std::int32_t c_offset;  // chroma offset and rounding, for the sum of four pixels (shift by 17)
};

// `studio_input`: RGB in 16..235; `rgba`: R in byte 0 (else B, as BGRA).
Coefficients coefficients(Matrix m, bool studio_input, bool rgba);

// Rows of 4-byte pixels.
struct RgbImage {
  const std::uint8_t* data;
  std::size_t pitch;
  std::uint32_t width, height;
};

// The luma plane, and the plane of Cb, Cr pairs (one pair for each 2x2 block,
// (width + 1) / 2 pairs a row, (height + 1) / 2 rows); both with `pitch`.
struct Nv12Image {
  std::uint8_t* luma;
  std::uint8_t* chroma;
  std::size_t pitch;
  std::uint32_t width, height;
};

enum class Nv12Path { Reference, Sse2, Avx2 };

// Whether this build and processor can run `path`.
bool available(Nv12Path path);
// The fastest path available.
Nv12Path fastest_nv12_path();

// Converts `in` to `out` (same size): luma of each pixel, chroma of each 2x2
// block from the sum of its pixels; an odd last column or row counts twice.
void convert_to_nv12(const RgbImage& in, const Nv12Image& out, const Coefficients& k,
                     Nv12Path path = fastest_nv12_path());

}  // namespace winshim::gfx
