#include "video/win/convert.h"

#include <algorithm>
#include <cstdint>

#include "common/hresult.h"
#include "video/win/rotation.h"

namespace torvex::video::win {

namespace {

// A query through `source` for I; no interface back counts as E_POINTER.
template <class I, class S>
Result<> query_into(const ComPtr<S>& source, ComPtr<I>& out, const char* context) {
  HRESULT hr = source.query(out);
  return hr_check(context, hr, out.get());
}

// The largest value stays in range, one below.
std::uint32_t even(std::uint32_t v) { return v == UINT32_MAX ? v - 1 : v + (v & 1u); }

}  // namespace

Size stream_size(std::uint32_t width, std::uint32_t height) {
  return {even(std::max<std::uint32_t>(width, 2)), even(std::max<std::uint32_t>(height, 2))};
}

Result<Nv12Converter> Nv12Converter::create(const DevicePair& device, Size desktop, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t fps, DXGI_MODE_ROTATION rotation) {
  Nv12Converter c;
  c.output_ = stream_size(width, height);

  if (auto r = query_into(device.device, c.video_device_, "ID3D11Device -> ID3D11VideoDevice"); !r)
    return fail(std::move(r.error()));
  if (auto r = query_into(device.context, c.video_context_, "ID3D11DeviceContext -> ID3D11VideoContext1"); !r)
    return fail(std::move(r.error()));

  c.fps_ = fps;
  c.rotation_ = rotation;
  // The images come un-rotated: a monitor turned a quarter has them sideways.
  const bool sideways = quarter_turns(rotation) % 2 == 1;
  const Size input = sideways ? Size{desktop.height, desktop.width} : desktop;
  if (auto r = c.make_processor(input); !r) return fail(std::move(r.error()));

  c.device_ = device.device;
  for (int i = 0; i < 3; ++i)
    if (auto r = c.add_texture(); !r) return fail(std::move(r.error()));
  return c;
}

Result<> Nv12Converter::make_processor(Size input) {
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {fps_, 1};
  content.InputWidth = input.width;
  content.InputHeight = input.height;
  content.OutputFrameRate = {fps_, 1};
  content.OutputWidth = output_.width;
  content.OutputHeight = output_.height;
  content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
  HRESULT hr = video_device_->CreateVideoProcessorEnumerator(&content, enumerator.put());
  if (auto r = hr_check("CreateVideoProcessorEnumerator", hr, enumerator.get()); !r) return fail(std::move(r.error()));

  ComPtr<ID3D11VideoProcessor> processor;
  hr = video_device_->CreateVideoProcessor(enumerator.get(), 0, processor.put());
  if (auto r = hr_check("CreateVideoProcessor", hr, processor.get()); !r) return fail(std::move(r.error()));

  video_context_->VideoProcessorSetStreamColorSpace1(processor.get(), 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  video_context_->VideoProcessorSetOutputColorSpace1(processor.get(), DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
  video_context_->VideoProcessorSetStreamFrameFormat(processor.get(), 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  // A new processor starts un-rotated: the monitor's rotation goes on each one.
  if (auto r = apply_rotation(enumerator.get(), processor.get(), rotation_); !r) return r;
  enumerator_ = std::move(enumerator);
  processor_ = std::move(processor);
  input_ = input;
  return {};
}

Result<> Nv12Converter::set_input_size(Size input) {
  if (input == input_) return {};
  if (auto r = make_processor(input); !r) return fail(std::move(r.error()));
  // Output views are made with an enumerator: new ones for the new processor.
  for (std::size_t i = 0; i < textures_.size(); ++i) {
    auto view = make_output_view(textures_[i].get());
    if (!view) return fail(std::move(view.error()));
    views_[i] = std::move(*view);
  }
  return {};
}

Result<ComPtr<ID3D11VideoProcessorOutputView>> Nv12Converter::make_output_view(ID3D11Texture2D* texture) {
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC view_desc{};
  view_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  view_desc.Texture2D.MipSlice = 0;
  ComPtr<ID3D11VideoProcessorOutputView> view;
  HRESULT hr = video_device_->CreateVideoProcessorOutputView(texture, enumerator_.get(), &view_desc, view.put());
  if (auto r = hr_check("CreateVideoProcessorOutputView", hr, view.get(), "null output view"); !r)
    return fail(std::move(r.error()));
  return view;
}

Result<> Nv12Converter::set_rotation(DXGI_MODE_ROTATION rotation) {
  if (quarter_turns(rotation) == quarter_turns(rotation_)) return {};
  if (auto r = apply_rotation(enumerator_.get(), processor_.get(), rotation); !r) return r;
  rotation_ = rotation;
  return {};
}

Result<> Nv12Converter::apply_rotation(ID3D11VideoProcessorEnumerator* enumerator, ID3D11VideoProcessor* processor,
                                       DXGI_MODE_ROTATION rotation) {
  const std::uint32_t turns = quarter_turns(rotation);
  if (turns != 0) {
    // Stream rotation is optional state, for processors that report
    // D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION (VideoProcessorSetStreamRotation).
    D3D11_VIDEO_PROCESSOR_CAPS caps{};
    HRESULT hr = enumerator->GetVideoProcessorCaps(&caps);
    if (FAILED(hr)) return fail(hr_error("ID3D11VideoProcessorEnumerator::GetVideoProcessorCaps", hr));
    if (!(caps.FeatureCaps & D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION))
      return fail(
          fmt::format("the monitor is rotated {} degrees and the video processor cannot rotate (no "
                      "D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION)",
                      turns * 90));
  }
  // Clockwise quarter turns, as the image needs them.
  video_context_->VideoProcessorSetStreamRotation(processor, 0, turns != 0 ? TRUE : FALSE,
                                                  static_cast<D3D11_VIDEO_PROCESSOR_ROTATION>(turns));
  return {};
}

Result<> Nv12Converter::add_texture() {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = output_.width;
  desc.Height = output_.height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_NV12;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_RENDER_TARGET;
  ComPtr<ID3D11Texture2D> texture;
  HRESULT hr = device_->CreateTexture2D(&desc, nullptr, texture.put());
  if (auto r = hr_check("CreateTexture2D (NV12)", hr, texture.get(), "null NV12 texture"); !r)
    return fail(std::move(r.error()));
  auto view = make_output_view(texture.get());
  if (!view) return fail(std::move(view.error()));
  textures_.push_back(std::move(texture));
  views_.push_back(std::move(*view));
  return {};
}

Result<ComPtr<ID3D11Texture2D>> Nv12Converter::convert(ID3D11Texture2D* source) {
  // The next texture in turn that the encoder does not hold.
  std::uint32_t i = next_;
  std::size_t tried = 0;
  while (tried < textures_.size() && in_use_ && in_use_(textures_[i].get())) {
    i = static_cast<std::uint32_t>((i + 1) % textures_.size());
    ++tried;
  }
  if (tried == textures_.size()) {
    if (textures_.size() >= kMaxTextures)
      return fail(fmt::format("all {} NV12 textures are still held by the encoder", textures_.size()));
    if (auto r = add_texture(); !r) return fail(std::move(r.error()));
    i = static_cast<std::uint32_t>(textures_.size() - 1);
  }
  next_ = static_cast<std::uint32_t>((i + 1) % textures_.size());

  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{};
  in_desc.FourCC = 0;
  in_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  in_desc.Texture2D.MipSlice = 0;
  in_desc.Texture2D.ArraySlice = 0;
  ComPtr<ID3D11VideoProcessorInputView> input;
  HRESULT hr = video_device_->CreateVideoProcessorInputView(source, enumerator_.get(), &in_desc, input.put());
  if (auto r = hr_check("CreateVideoProcessorInputView", hr, input.get(), "null input view"); !r)
    return fail(std::move(r.error()));

  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.PastFrames = 0;
  stream.FutureFrames = 0;
  stream.pInputSurface = input.get();
  hr = video_context_->VideoProcessorBlt(processor_.get(), views_[i].get(), 0, 1, &stream);
  // The input view goes with `input` on every path.
  if (FAILED(hr)) return fail(hr_error("VideoProcessorBlt (BGRA->NV12)", hr));
  return textures_[i];
}

}  // namespace torvex::video::win
