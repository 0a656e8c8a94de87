// The video processor of the stand-in: RGB to NV12 with the colour spaces
// set on it, scaling the input to the whole output texture.
extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "d3d_internal.h"
#include "winshim/sim/texture_access.h"

namespace winshim::gfx {

struct VideoProcessor::Scaler {
  SwsContext* context = nullptr;
  ~Scaler() { sws_freeContext(context); }
};

VideoProcessor::VideoProcessor(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc)
    : Child(device), desc_(desc) {}

VideoProcessor::~VideoProcessor() { delete scaler; }

namespace {

bool rgb_input(DXGI_FORMAT f) {
  return f == DXGI_FORMAT_B8G8R8A8_UNORM || f == DXGI_FORMAT_B8G8R8X8_UNORM ||
         f == DXGI_FORMAT_R8G8B8A8_UNORM;
}

struct Matrix {
  bool bt709;
  bool studio;
};

// The YCbCr matrix and range of an output colour space; nothing for RGB ones.
std::optional<Matrix> ycbcr_of(DXGI_COLOR_SPACE_TYPE space) {
  switch (space) {
    case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709: return Matrix{true, true};
    case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709: return Matrix{true, false};
    case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601: return Matrix{false, true};
    case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601:
    case DXGI_COLOR_SPACE_YCBCR_FULL_G22_NONE_P709_X601: return Matrix{false, false};
    default: return std::nullopt;
  }
}

// Fixed-point (15 fraction bits) coefficients of the RGB -> YCbCr matrix, in
// the byte order of the input pixels (0, 1, 2).
struct Coefficients {
  std::int16_t y[3], cb[3], cr[3];
  std::int32_t y_offset;  // luma offset and rounding, for a shift by 15
  std::int32_t c_offset;  // chroma offset and rounding, for the sum of four pixels (shift by 17)
};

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

inline std::uint8_t clamp8(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

#if defined(__SSE2__)
// Adds neighbouring 32-bit lanes (0+1, 2+3) and gathers the two sums in lanes 0, 1.
inline __m128i sum_pairs(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}
#endif

// One row of luma from 4-byte pixels.
void luma_row(const std::uint8_t* in, std::uint8_t* out, UINT w, const Coefficients& k) {
  UINT x = 0;
#if defined(__SSE2__)
  const __m128i coef = _mm_set_epi16(0, k.y[2], k.y[1], k.y[0], 0, k.y[2], k.y[1], k.y[0]);
  const __m128i offset = _mm_set1_epi32(k.y_offset);
  const __m128i zero = _mm_setzero_si128();
  auto four = [&](const std::uint8_t* p) {
    __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i lo = sum_pairs(_mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef));
    __m128i hi = sum_pairs(_mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef));
    return _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(lo, hi), offset), 15);
  };
  for (; x + 16 <= w; x += 16) {
    const std::uint8_t* p = in + std::size_t{x} * 4;
    __m128i ab = _mm_packs_epi32(four(p), four(p + 16));
    __m128i cd = _mm_packs_epi32(four(p + 32), four(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(ab, cd));
  }
#endif
  for (; x < w; ++x) {
    const std::uint8_t* p = in + std::size_t{x} * 4;
    out[x] = clamp8((k.y[0] * p[0] + k.y[1] * p[1] + k.y[2] * p[2] + k.y_offset) >> 15);
  }
}

// One row of Cb, Cr pairs from two rows of pixels: each pair from the sum of
// a 2x2 block.
void chroma_row(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, UINT w,
                const Coefficients& k) {
  UINT x = 0;
#if defined(__SSE2__)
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
  for (; x + 16 <= w; x += 16) {
    const std::size_t o = std::size_t{x} * 4;
    __m128i ab = _mm_packs_epi32(two_blocks(r0 + o, r1 + o), two_blocks(r0 + o + 16, r1 + o + 16));
    __m128i cd = _mm_packs_epi32(two_blocks(r0 + o + 32, r1 + o + 32),
                                 two_blocks(r0 + o + 48, r1 + o + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(ab, cd));
  }
#endif
  for (; x < w; x += 2) {
    const std::uint8_t* a = r0 + std::size_t{x} * 4;
    const std::uint8_t* b = r1 + std::size_t{x} * 4;
    int s[3];
    for (int i = 0; i < 3; ++i) s[i] = a[i] + a[i + 4] + b[i] + b[i + 4];
    out[x] = clamp8((k.cb[0] * s[0] + k.cb[1] * s[1] + k.cb[2] * s[2] + k.c_offset) >> 17);
    out[x + 1] = clamp8((k.cr[0] * s[0] + k.cr[1] * s[1] + k.cr[2] * s[2] + k.c_offset) >> 17);
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define WINSHIM_HAVE_AVX2_PATH 1
#define WINSHIM_AVX2 __attribute__((target("avx2"))) inline

// AVX2 versions of the SSE2 steps above: each 128-bit lane does what the SSE2
// code does for its pixels.

// sum_pairs in each lane.
WINSHIM_AVX2 __m256i sum_pairs256(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}

WINSHIM_AVX2 __m256i coefficient_pairs(const std::int16_t* k) {
  return _mm256_set_epi16(0, k[2], k[1], k[0], 0, k[2], k[1], k[0], 0, k[2], k[1], k[0], 0, k[2],
                          k[1], k[0]);
}

// Luma of 8 pixels unpacked to 16 bits.
WINSHIM_AVX2 __m256i luma8(__m256i lo, __m256i hi, __m256i cy, __m256i offset) {
  __m256i sum = _mm256_unpacklo_epi64(sum_pairs256(_mm256_madd_epi16(lo, cy)),
                                      sum_pairs256(_mm256_madd_epi16(hi, cy)));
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

// Two rows of luma and their row of chroma pairs, 32 pixels a step; returns
// how many pixels of the rows it did.
__attribute__((target("avx2"))) UINT rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                               std::uint8_t* l0, std::uint8_t* l1,
                                               std::uint8_t* c, UINT w, const Coefficients& k) {
  const __m256i cy = coefficient_pairs(k.y), cu = coefficient_pairs(k.cb),
                cv = coefficient_pairs(k.cr);
  const __m256i yoff = _mm256_set1_epi32(k.y_offset), coff = _mm256_set1_epi32(k.c_offset);
  const __m256i zero = _mm256_setzero_si256();
  UINT x = 0;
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

bool have_avx2() {
#if defined(WINSHIM_HAVE_AVX2_PATH)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

// Same-size conversion: one pass over each pair of rows.
void convert_same_size(const Texture& src, Texture& dst, const Coefficients& k) {
  const UINT w = dst.desc().Width, h = dst.desc().Height;
  const UINT in_pitch = src.pitch(), out_pitch = dst.pitch();
  const bool avx2 = have_avx2();
  for (UINT y = 0; y < h; y += 2) {
    const std::uint8_t* r0 = src.plane(0) + std::size_t{y} * in_pitch;
    const std::uint8_t* r1 = r0 + in_pitch;
    std::uint8_t* l0 = dst.plane(0) + std::size_t{y} * out_pitch;
    std::uint8_t* c = dst.plane(1) + std::size_t{y / 2} * out_pitch;
    UINT done = 0;
#if defined(WINSHIM_HAVE_AVX2_PATH)
    if (avx2) done = rows_avx2(r0, r1, l0, l0 + out_pitch, c, w, k);
#endif
    const std::size_t skip = std::size_t{done} * 4;
    luma_row(r0 + skip, l0 + done, w - done, k);
    luma_row(r1 + skip, l0 + out_pitch + done, w - done, k);
    chroma_row(r0 + skip, r1 + skip, c + done, w - done, k);
  }
}

int sws_space(bool bt709) { return bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601; }

HRESULT convert_scaled(VideoProcessor& vp, const Texture& src, Texture& dst, Matrix m,
                       bool studio_input) {
  if (!vp.scaler) vp.scaler = new VideoProcessor::Scaler();
  const auto& sd = src.desc();
  const auto& dd = dst.desc();
  AVPixelFormat in_format =
      sd.Format == DXGI_FORMAT_R8G8B8A8_UNORM ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
  SwsContext* ctx = sws_getCachedContext(
      vp.scaler->context, static_cast<int>(sd.Width), static_cast<int>(sd.Height), in_format,
      static_cast<int>(dd.Width), static_cast<int>(dd.Height), AV_PIX_FMT_NV12, SWS_BILINEAR,
      nullptr, nullptr, nullptr);
  if (!ctx) return E_FAIL;
  vp.scaler->context = ctx;
  const int* table = sws_getCoefficients(sws_space(m.bt709));
  sws_setColorspaceDetails(ctx, table, studio_input ? 0 : 1, table, m.studio ? 0 : 1, 0,
                           1 << 16, 1 << 16);
  const std::uint8_t* in[4] = {src.plane(0), nullptr, nullptr, nullptr};
  int in_pitch[4] = {static_cast<int>(src.pitch()), 0, 0, 0};
  std::uint8_t* out[4] = {dst.plane(0), dst.plane(1), nullptr, nullptr};
  int out_pitch[4] = {static_cast<int>(dst.pitch()), static_cast<int>(dst.pitch()), 0, 0};
  sws_scale(ctx, in, in_pitch, 0, static_cast<int>(sd.Height), out, out_pitch);
  return S_OK;
}

}  // namespace

HRESULT Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                               ID3D11VideoProcessorEnumerator** out) {
  if (!desc || !out) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("ID3D11VideoDevice::CreateVideoProcessorEnumerator", &omit)) return *hr;
  if (desc->InputWidth == 0 || desc->InputHeight == 0 || desc->OutputWidth == 0 ||
      desc->OutputHeight == 0)
    return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new VideoProcessorEnumerator(this, *desc);
  return S_OK;
}

HRESULT Device::CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, UINT rate_index,
                                     ID3D11VideoProcessor** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("ID3D11VideoDevice::CreateVideoProcessor", &omit)) return *hr;
  auto* e = impl<VideoProcessorEnumerator>(enumerator);
  // One rate-conversion capability: index 0.
  if (!e || rate_index != 0) return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new VideoProcessor(this, e->desc());
  return S_OK;
}

HRESULT Device::CreateVideoProcessorInputView(ID3D11Resource* resource,
                                              ID3D11VideoProcessorEnumerator* enumerator,
                                              const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                              ID3D11VideoProcessorInputView** out) {
  if (!out || !desc) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("ID3D11VideoDevice::CreateVideoProcessorInputView", &omit)) return *hr;
  auto* t = impl<Texture>(resource);
  if (!t || !impl<VideoProcessorEnumerator>(enumerator) || !rgb_input(t->desc().Format) ||
      desc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
      desc->Texture2D.ArraySlice != 0)
    return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new VideoInputView(this, t, *desc);
  return S_OK;
}

HRESULT Device::CreateVideoProcessorOutputView(ID3D11Resource* resource,
                                               ID3D11VideoProcessorEnumerator* enumerator,
                                               const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                               ID3D11VideoProcessorOutputView** out) {
  if (!out || !desc) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("ID3D11VideoDevice::CreateVideoProcessorOutputView", &omit))
    return *hr;
  auto* t = impl<Texture>(resource);
  if (!t || !impl<VideoProcessorEnumerator>(enumerator) ||
      t->desc().Format != DXGI_FORMAT_NV12 || !(t->desc().BindFlags & D3D11_BIND_RENDER_TARGET) ||
      desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0)
    return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new VideoOutputView(this, t, *desc);
  return S_OK;
}

void Context::VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* processor, UINT stream,
                                                 D3D11_VIDEO_FRAME_FORMAT format) {
  if (auto* vp = impl<VideoProcessor>(processor); vp && stream == 0) vp->frame_format = format;
}

void Context::VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor,
                                                 DXGI_COLOR_SPACE_TYPE space) {
  if (auto* vp = impl<VideoProcessor>(processor)) vp->output_space = space;
}

void Context::VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, UINT stream,
                                                 DXGI_COLOR_SPACE_TYPE space) {
  if (auto* vp = impl<VideoProcessor>(processor); vp && stream == 0) vp->stream_space = space;
}

HRESULT Context::VideoProcessorBlt(ID3D11VideoProcessor* processor,
                                   ID3D11VideoProcessorOutputView* view, UINT,
                                   UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  if (auto hr = sim::injected_failure("ID3D11VideoContext::VideoProcessorBlt")) return *hr;
  auto* vp = impl<VideoProcessor>(processor);
  auto* ov = impl<VideoOutputView>(view);
  if (!vp || !ov || stream_count != 1 || !streams || !streams[0].Enable) return E_INVALIDARG;
  auto* iv = impl<VideoInputView>(streams[0].pInputSurface);
  if (!iv) return E_INVALIDARG;
  auto matrix = ycbcr_of(vp->output_space);
  if (!matrix) return E_INVALIDARG;
  bool studio_input = vp->stream_space == DXGI_COLOR_SPACE_RGB_STUDIO_G22_NONE_P709;
  const Texture& src = *iv->texture();
  Texture& dst = *ov->texture();
  if (src.desc().Width == dst.desc().Width && src.desc().Height == dst.desc().Height) {
    convert_same_size(
        src, dst,
        coefficients(*matrix, studio_input, src.desc().Format == DXGI_FORMAT_R8G8B8A8_UNORM));
    return S_OK;
  }
  return convert_scaled(*vp, src, dst, *matrix, studio_input);
}

}  // namespace winshim::gfx

namespace winshim::sim {

std::optional<VideoProcessorSettings> video_processor_settings(ID3D11VideoProcessor* processor) {
  auto* vp = gfx::impl<gfx::VideoProcessor>(processor);
  if (!vp) return std::nullopt;
  return VideoProcessorSettings{vp->stream_space, vp->output_space, vp->frame_format};
}

std::optional<TextureImage> texture_image(ID3D11Texture2D* texture) {
  auto* t = gfx::impl<gfx::Texture>(texture);
  if (!t) return std::nullopt;
  const auto& d = t->desc();
  TextureImage image{d.Format, d.Width, d.Height, t->plane_count(), {}};
  for (int i = 0; i < image.plane_count; ++i)
    image.planes[i] = {t->plane(i), t->pitch(), t->pitch(), t->plane_rows(i)};
  return image;
}

}  // namespace winshim::sim
