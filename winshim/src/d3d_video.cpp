// The video processor objects of the stand-in device: enumerator, processor,
// views, and the blit that converts RGB to NV12 with the colour spaces set on
// the processor, turning the input as the stream rotation asks and scaling it
// to the whole output texture.
#include <atomic>

#include "d3d_internal.h"
#include "image_rotation.h"
#include "nv12_kernels.h"
#include "nv12_scaler.h"
#include "winshim/sim/texture_access.h"

namespace winshim::gfx {

VideoProcessor::VideoProcessor(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc, bool can_rotate)
    : Child(device), can_rotate(can_rotate), desc_(desc) {}

VideoProcessor::~VideoProcessor() = default;

namespace {

std::atomic<bool>& rotation_supported() {
  static std::atomic<bool> supported{true};
  static const bool hooked = [] {
    sim::on_reset([] { supported = true; });
    return true;
  }();
  (void)hooked;
  return supported;
}

bool rgb_input(DXGI_FORMAT f) {
  return f == DXGI_FORMAT_B8G8R8A8_UNORM || f == DXGI_FORMAT_B8G8R8X8_UNORM || f == DXGI_FORMAT_R8G8B8A8_UNORM;
}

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

RgbImage rgb_image(const Texture& t) { return {t.plane(0), t.pitch(), t.desc().Width, t.desc().Height}; }

Nv12Image nv12_image(Texture& t) { return {t.plane(0), t.plane(1), t.pitch(), t.desc().Width, t.desc().Height}; }

}  // namespace

HRESULT Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                               ID3D11VideoProcessorEnumerator** out) {
  if (!desc || !out) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("ID3D11VideoDevice::CreateVideoProcessorEnumerator", &omit)) return *hr;
  if (desc->InputWidth == 0 || desc->InputHeight == 0 || desc->OutputWidth == 0 || desc->OutputHeight == 0)
    return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new VideoProcessorEnumerator(this, *desc, rotation_supported().load());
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
  *out = new VideoProcessor(this, e->desc(), e->can_rotate());
  return S_OK;
}

HRESULT Device::CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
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

HRESULT Device::CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                               const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                               ID3D11VideoProcessorOutputView** out) {
  if (!out || !desc) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("ID3D11VideoDevice::CreateVideoProcessorOutputView", &omit)) return *hr;
  auto* t = impl<Texture>(resource);
  if (!t || !impl<VideoProcessorEnumerator>(enumerator) || t->desc().Format != DXGI_FORMAT_NV12 ||
      !(t->desc().BindFlags & D3D11_BIND_RENDER_TARGET) || desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D ||
      desc->Texture2D.MipSlice != 0)
    return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new VideoOutputView(this, t, *desc);
  return S_OK;
}

HRESULT VideoProcessorEnumerator::GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS* caps) {
  if (!caps) return E_INVALIDARG;
  if (auto hr = sim::injected_failure("ID3D11VideoProcessorEnumerator::GetVideoProcessorCaps")) return *hr;
  *caps = {};
  caps->FeatureCaps = can_rotate_ ? UINT{D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION} : 0u;
  caps->RateConversionCapsCount = 1;
  caps->MaxInputStreams = 1;
  caps->MaxStreamStates = 1;
  return S_OK;
}

void Context::VideoProcessorSetStreamRotation(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                              D3D11_VIDEO_PROCESSOR_ROTATION rotation) {
  auto* vp = impl<VideoProcessor>(processor);
  if (!vp || stream != 0 || rotation < D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY ||
      rotation > D3D11_VIDEO_PROCESSOR_ROTATION_270)
    return;
  vp->rotation_enabled = enable != FALSE;
  vp->rotation = rotation;
}

void Context::VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* processor, UINT stream,
                                                 D3D11_VIDEO_FRAME_FORMAT format) {
  if (auto* vp = impl<VideoProcessor>(processor); vp && stream == 0) vp->frame_format = format;
}

void Context::VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor, DXGI_COLOR_SPACE_TYPE space) {
  if (auto* vp = impl<VideoProcessor>(processor)) vp->output_space = space;
}

void Context::VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, UINT stream,
                                                 DXGI_COLOR_SPACE_TYPE space) {
  if (auto* vp = impl<VideoProcessor>(processor); vp && stream == 0) vp->stream_space = space;
}

HRESULT Context::VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view, UINT,
                                   UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  if (auto hr = sim::injected_failure("ID3D11VideoContext::VideoProcessorBlt")) return *hr;
  if (FAILED(device()->GetDeviceRemovedReason())) return DXGI_ERROR_DEVICE_REMOVED;
  auto* vp = impl<VideoProcessor>(processor);
  auto* ov = impl<VideoOutputView>(view);
  if (!vp || !ov || stream_count != 1 || !streams || !streams[0].Enable) return E_INVALIDARG;
  auto* iv = impl<VideoInputView>(streams[0].pInputSurface);
  if (!iv) return E_INVALIDARG;
  auto matrix = ycbcr_of(vp->output_space);
  if (!matrix) return E_INVALIDARG;
  const bool studio_input = vp->stream_space == DXGI_COLOR_SPACE_RGB_STUDIO_G22_NONE_P709;
  const Texture& src = *iv->texture();
  Texture& dst = *ov->texture();
  const bool rgba = src.desc().Format == DXGI_FORMAT_R8G8B8A8_UNORM;
  RgbImage in = rgb_image(src);
  // The stream turned clockwise first, then scaled to the whole output; only
  // a processor with the rotation capability honours the state.
  if (vp->can_rotate && vp->rotation_enabled && vp->rotation != D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY) {
    const unsigned turns = static_cast<unsigned>(vp->rotation);
    const std::uint32_t w = turns % 2 ? in.height : in.width, h = turns % 2 ? in.width : in.height;
    vp->turned.resize(std::size_t{w} * h * 4);
    turn_clockwise({const_cast<std::uint8_t*>(in.data), in.pitch, in.width, in.height},
                   {vp->turned.data(), std::size_t{w} * 4, w, h}, turns);
    in = {vp->turned.data(), std::size_t{w} * 4, w, h};
  }
  const Nv12Image out = nv12_image(dst);
  if (in.width == out.width && in.height == out.height) {
    convert_to_nv12(in, out, coefficients(*matrix, studio_input, rgba));
    return S_OK;
  }
  if (!vp->scaler) vp->scaler = std::make_unique<Nv12Scaler>();
  return vp->scaler->convert(in, rgba, out, *matrix, studio_input);
}

}  // namespace winshim::gfx

namespace winshim::sim {

std::optional<VideoProcessorSettings> video_processor_settings(ID3D11VideoProcessor* processor) {
  auto* vp = gfx::impl<gfx::VideoProcessor>(processor);
  if (!vp) return std::nullopt;
  return VideoProcessorSettings{vp->stream_space, vp->output_space, vp->frame_format, vp->rotation_enabled,
                                vp->rotation};
}

void set_video_processor_rotation(bool supported) { gfx::rotation_supported() = supported; }

}  // namespace winshim::sim
