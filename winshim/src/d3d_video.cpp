// The video processor of the stand-in: RGB to NV12 with the colour spaces
// set on it, scaling the input to the whole output texture.
extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>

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

// Fixed-point (16 fraction bits) coefficients of the RGB -> YCbCr matrix.
struct Coefficients {
  int y[3], cb[3], cr[3];  // for R, G, B
  int y_offset;            // 16 or 0, scaled
  int c_offset;            // 128, scaled
};

Coefficients coefficients(Matrix m, bool studio_input) {
  const double kr = m.bt709 ? 0.2126 : 0.299, kb = m.bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  double in_scale = studio_input ? 255.0 / 219.0 : 1.0;
  double ys = (m.studio ? 219.0 / 255.0 : 1.0) * in_scale;
  double cs = (m.studio ? 224.0 / 255.0 : 1.0) * in_scale;
  auto fix = [](double v) { return static_cast<int>(std::lround(v * 65536.0)); };
  Coefficients c{};
  c.y[0] = fix(kr * ys);
  c.y[1] = fix(kg * ys);
  c.y[2] = fix(kb * ys);
  c.cb[0] = fix(-kr / (2 * (1 - kb)) * cs);
  c.cb[1] = fix(-kg / (2 * (1 - kb)) * cs);
  c.cb[2] = fix(0.5 * cs);
  c.cr[0] = fix(0.5 * cs);
  c.cr[1] = fix(-kg / (2 * (1 - kr)) * cs);
  c.cr[2] = fix(-kb / (2 * (1 - kr)) * cs);
  double y0 = m.studio ? 16.0 : 0.0;
  if (studio_input) y0 -= 16.0 * (kr + kg + kb) * ys;
  c.y_offset = fix(y0 + 0.5);
  c.c_offset = fix(128.0 + 0.5);
  return c;
}

inline std::uint8_t clamp8(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Same-size conversion: one pass over the picture, each 2x2 block's average
// colour giving its chroma pair.
void convert_same_size(const Texture& src, Texture& dst, const Coefficients& k) {
  const UINT w = dst.desc().Width, h = dst.desc().Height;
  const bool rgba = src.desc().Format == DXGI_FORMAT_R8G8B8A8_UNORM;
  const int ri = rgba ? 0 : 2, bi = rgba ? 2 : 0;
  const std::uint8_t* in = src.plane(0);
  const UINT in_pitch = src.pitch();
  std::uint8_t* luma = dst.plane(0);
  std::uint8_t* chroma = dst.plane(1);
  const UINT out_pitch = dst.pitch();
  for (UINT y = 0; y < h; y += 2) {
    const std::uint8_t* r0 = in + std::size_t{y} * in_pitch;
    const std::uint8_t* r1 = r0 + in_pitch;
    std::uint8_t* l0 = luma + std::size_t{y} * out_pitch;
    std::uint8_t* l1 = l0 + out_pitch;
    std::uint8_t* c = chroma + std::size_t{y / 2} * out_pitch;
    for (UINT x = 0; x < w; x += 2) {
      const std::uint8_t* p[4] = {r0 + x * 4, r0 + x * 4 + 4, r1 + x * 4, r1 + x * 4 + 4};
      std::uint8_t* out[4] = {l0 + x, l0 + x + 1, l1 + x, l1 + x + 1};
      int sr = 0, sg = 0, sb = 0;
      for (int i = 0; i < 4; ++i) {
        int r = p[i][ri], g = p[i][1], b = p[i][bi];
        sr += r;
        sg += g;
        sb += b;
        *out[i] = clamp8((k.y[0] * r + k.y[1] * g + k.y[2] * b + k.y_offset) >> 16);
      }
      c[x] = clamp8((((k.cb[0] * sr + k.cb[1] * sg + k.cb[2] * sb) >> 2) + k.c_offset) >> 16);
      c[x + 1] = clamp8((((k.cr[0] * sr + k.cr[1] * sg + k.cr[2] * sb) >> 2) + k.c_offset) >> 16);
    }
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
    convert_same_size(src, dst, coefficients(*matrix, studio_input));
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
