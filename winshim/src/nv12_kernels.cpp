#include "nv12_kernels.h"

#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace winshim::gfx {

Coefficients coefficients(Matrix m, bool studio_input, bool rgba) {
  const double kr = m.bt709 ? 0.2126 : 0.299, kb = m.bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  double in_scale = studio_input ? 255.0 / 219.0 : 1.0;
  double ys = (m.studio ? 219.0 / 255.0 : 1.0) * in_scale;
  double cs = (m.studio ? 224.0 / 255.0 : 1.0) * in_scale;
  auto fix = [](double v) { return static_cast<std::int16_t>(std::lround(v * 32768.0)); };
  // R, G, B weights, then placed by byte position.
  double y[3] = {kr * ys, kg * ys, kb * ys};
  double cb[3] = {-kr / (2 * (1 - kb)) * cs, -kg / (2 * (1 - kb)) * cs, 0.5 * cs};
  double cr[3] = {0.5 * cs, -kg / (2 * (1 - kr)) * cs, -kb / (2 * (1 - kr)) * cs};
  const int at[3] = {rgba ? 0 : 2, 1, rgba ? 2 : 0};  // byte position of R, G, B
  Coefficients c{};
  for (int i = 0; i < 3; ++i) {
    c.y[at[i]] = fix(y[i]);
    c.cb[at[i]] = fix(cb[i]);
    c.cr[at[i]] = fix(cr[i]);
  }
  double y0 = m.studio ? 16.0 : 0.0;
  if (studio_input) y0 -= 16.0 * ys;
  c.y_offset = static_cast<std::int32_t>(std::lround(y0 * 32768.0)) + (1 << 14);
  c.c_offset = (128 << 17) + (1 << 16);
  return c;
}

namespace {

inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// ---- The reference kernel ----

void luma_row_reference(const std::uint8_t* in, std::uint8_t* out, std::uint32_t w, const Coefficients& k) {
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint8_t* p = in + std::size_t{x} * 4;
    out[x] = clamp8((k.y[0] * p[0] + k.y[1] * p[1] + k.y[2] * p[2] + k.y_offset) >> 15);
  }
}

// One row of Cb, Cr pairs from two rows of pixels: each pair from the sum of
// a 2x2 block.
void chroma_row_reference(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, std::uint32_t w,
                          const Coefficients& k) {
  for (std::uint32_t x = 0; x < w; x += 2) {
    const std::uint8_t* a = r0 + std::size_t{x} * 4;
    const std::uint8_t* b = r1 + std::size_t{x} * 4;
    const int next = x + 1 < w ? 4 : 0;
    int s[3];
    for (int i = 0; i < 3; ++i) s[i] = a[i] + a[i + next] + b[i] + b[i + next];
    out[x] = clamp8((k.cb[0] * s[0] + k.cb[1] * s[1] + k.cb[2] * s[2] + k.c_offset) >> 17);
    out[x + 1] = clamp8((k.cr[0] * s[0] + k.cr[1] * s[1] + k.cr[2] * s[2] + k.c_offset) >> 17);
  }
}

// ---- SSE2: 16 pixels a step; each returns how many pixels it did ----

#if defined(__SSE2__)
#define WINSHIM_HAVE_SSE2_PATH 1

// Adds neighbouring 32-bit lanes (0+1, 2+3) and gathers the two sums in lanes 0, 1.
inline __m128i sum_pairs(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}

std::uint32_t luma_row_sse2(const std::uint8_t* in, std::uint8_t* out, std::uint32_t w, const Coefficients& k) {
  const __m128i coef = _mm_set_epi16(0, k.y[2], k.y[1], k.y[0], 0, k.y[2], k.y[1], k.y[0]);
  const __m128i offset = _mm_set1_epi32(k.y_offset);
  const __m128i zero = _mm_setzero_si128();
  auto four = [&](const std::uint8_t* p) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i lo = sum_pairs(_mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef));
    __m128i hi = sum_pairs(_mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef));
    return _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(lo, hi), offset), 15);
  };
  std::uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const std::uint8_t* p = in + std::size_t{x} * 4;
    __m128i ab = _mm_packs_epi32(four(p), four(p + 16));
    __m128i cd = _mm_packs_epi32(four(p + 32), four(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(ab, cd));
  }
  return x;
}

std::uint32_t chroma_row_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, std::uint32_t w,
                              const Coefficients& k) {
  const __m128i cu = _mm_set_epi16(0, k.cb[2], k.cb[1], k.cb[0], 0, k.cb[2], k.cb[1], k.cb[0]);
  const __m128i cv = _mm_set_epi16(0, k.cr[2], k.cr[1], k.cr[0], 0, k.cr[2], k.cr[1], k.cr[0]);
  const __m128i offset = _mm_set1_epi32(k.c_offset);
  const __m128i zero = _mm_setzero_si128();
  // Cb, Cr of the two blocks of four pixels (two of each row).
  auto two_blocks = [&](const std::uint8_t* a, const std::uint8_t* b) {
    __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(pa, zero), _mm_unpacklo_epi8(pb, zero));
    __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(pa, zero), _mm_unpackhi_epi8(pb, zero));
    lo = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    hi = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    __m128i sums = _mm_unpacklo_epi64(lo, hi);  // B G R A of block 0, then block 1
    __m128i u = sum_pairs(_mm_madd_epi16(sums, cu)), v = sum_pairs(_mm_madd_epi16(sums, cv));
    return _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi32(u, v), offset), 17);
  };
  std::uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const std::size_t o = std::size_t{x} * 4;
    __m128i ab = _mm_packs_epi32(two_blocks(r0 + o, r1 + o), two_blocks(r0 + o + 16, r1 + o + 16));
    __m128i cd = _mm_packs_epi32(two_blocks(r0 + o + 32, r1 + o + 32), two_blocks(r0 + o + 48, r1 + o + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(ab, cd));
  }
  return x;
}
#endif

// ---- AVX2: two rows and their chroma row, 32 pixels a step ----

#if defined(WINSHIM_HAVE_SSE2_PATH) && (defined(__x86_64__) || defined(__i386__))
#define WINSHIM_HAVE_AVX2_PATH 1
#define WINSHIM_AVX2 __attribute__((target("avx2"))) inline

// Each 128-bit lane does what the SSE2 code does for its pixels.

// sum_pairs in each lane.
WINSHIM_AVX2 __m256i sum_pairs256(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}

WINSHIM_AVX2 __m256i coefficient_pairs(const std::int16_t* k) {
  return _mm256_set_epi16(0, k[2], k[1], k[0], 0, k[2], k[1], k[0], 0, k[2], k[1], k[0], 0, k[2], k[1], k[0]);
}

// Luma of 8 pixels unpacked to 16 bits.
WINSHIM_AVX2 __m256i luma8(__m256i lo, __m256i hi, __m256i cy, __m256i offset) {
  __m256i sum = _mm256_unpacklo_epi64(sum_pairs256(_mm256_madd_epi16(lo, cy)), sum_pairs256(_mm256_madd_epi16(hi, cy)));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, offset), 15);
}

// Cb, Cr of 4 blocks from the sums of two rows of 8 pixels.
WINSHIM_AVX2 __m256i chroma4(__m256i lo, __m256i hi, __m256i cu, __m256i cv, __m256i offset) {
  lo = _mm256_add_epi16(lo, _mm256_srli_si256(lo, 8));
  hi = _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8));
  __m256i sums = _mm256_unpacklo_epi64(lo, hi);
  __m256i u = sum_pairs256(_mm256_madd_epi16(sums, cu));
  __m256i v = sum_pairs256(_mm256_madd_epi16(sums, cv));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_unpacklo_epi32(u, v), offset), 17);
}

// Packs 4 x 8 values to 32 bytes in order.
WINSHIM_AVX2 void store32(std::uint8_t* out, const __m256i* v) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i p = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(p, order));
}

__attribute__((target("avx2"))) std::uint32_t rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                        std::uint8_t* l0, std::uint8_t* l1, std::uint8_t* c,
                                                        std::uint32_t w, const Coefficients& k) {
  const __m256i cy = coefficient_pairs(k.y), cu = coefficient_pairs(k.cb), cv = coefficient_pairs(k.cr);
  const __m256i yoff = _mm256_set1_epi32(k.y_offset), coff = _mm256_set1_epi32(k.c_offset);
  const __m256i zero = _mm256_setzero_si256();
  std::uint32_t x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i y0[4], y1[4], uv[4];
    for (int i = 0; i < 4; ++i) {
      const std::size_t o = (std::size_t{x} + 8 * i) * 4;
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + o));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + o));
      __m256i alo = _mm256_unpacklo_epi8(a, zero), ahi = _mm256_unpackhi_epi8(a, zero);
      __m256i blo = _mm256_unpacklo_epi8(b, zero), bhi = _mm256_unpackhi_epi8(b, zero);
      y0[i] = luma8(alo, ahi, cy, yoff);
      y1[i] = luma8(blo, bhi, cy, yoff);
      uv[i] = chroma4(_mm256_add_epi16(alo, blo), _mm256_add_epi16(ahi, bhi), cu, cv, coff);
    }
    store32(l0 + x, y0);
    store32(l1 + x, y1);
    store32(c + x, uv);
  }
  return x;
}
#endif

// A row by the SSE2 steps where asked for, the rest by the reference.
void luma_row(const std::uint8_t* in, std::uint8_t* out, std::uint32_t w, const Coefficients& k, bool sse2) {
  std::uint32_t x = 0;
#if defined(WINSHIM_HAVE_SSE2_PATH)
  if (sse2) x = luma_row_sse2(in, out, w, k);
#endif
  luma_row_reference(in + std::size_t{x} * 4, out + x, w - x, k);
}

void chroma_row(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, std::uint32_t w,
                const Coefficients& k, bool sse2) {
  std::uint32_t x = 0;
#if defined(WINSHIM_HAVE_SSE2_PATH)
  if (sse2) x = chroma_row_sse2(r0, r1, out, w, k);
#endif
  const std::size_t skip = std::size_t{x} * 4;
  chroma_row_reference(r0 + skip, r1 + skip, out + x, w - x, k);
}

}  // namespace

bool available(Nv12Path path) {
  switch (path) {
    case Nv12Path::Reference: return true;
    case Nv12Path::Sse2:
#if defined(WINSHIM_HAVE_SSE2_PATH)
      return true;
#else
      return false;
#endif
    case Nv12Path::Avx2: {
#if defined(WINSHIM_HAVE_AVX2_PATH)
      static const bool yes = __builtin_cpu_supports("avx2");
      return yes;
#else
      return false;
#endif
    }
  }
  return false;
}

Nv12Path fastest_nv12_path() {
  static const Nv12Path fastest = available(Nv12Path::Avx2)   ? Nv12Path::Avx2
                                  : available(Nv12Path::Sse2) ? Nv12Path::Sse2
                                                              : Nv12Path::Reference;
  return fastest;
}

void convert_to_nv12(const RgbImage& in, const Nv12Image& out, const Coefficients& k, Nv12Path path) {
  // The AVX2 path leaves its row ends to the SSE2 steps.
  const bool sse2 = path != Nv12Path::Reference;
  const std::uint32_t w = out.width, h = out.height;
  for (std::uint32_t y = 0; y < h; y += 2) {
    const bool pair = y + 1 < h;
    const std::uint8_t* r0 = in.data + std::size_t{y} * in.pitch;
    const std::uint8_t* r1 = pair ? r0 + in.pitch : r0;
    std::uint8_t* l0 = out.luma + std::size_t{y} * out.pitch;
    std::uint8_t* l1 = l0 + out.pitch;
    std::uint8_t* c = out.chroma + std::size_t{y / 2} * out.pitch;
    std::uint32_t done = 0;
#if defined(WINSHIM_HAVE_AVX2_PATH)
    if (path == Nv12Path::Avx2 && pair) done = rows_avx2(r0, r1, l0, l1, c, w, k);
#endif
    const std::size_t skip = std::size_t{done} * 4;
    luma_row(r0 + skip, l0 + done, w - done, k, sse2);
    if (pair) luma_row(r1 + skip, l1 + done, w - done, k, sse2);
    chroma_row(r0 + skip, r1 + skip, c + done, w - done, k, sse2);
  }
}

}  // namespace winshim::gfx
