#include "video/win/encoder.h"

#include <windows.h>
#include <codecapi.h>
#include <combaseapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <oleauto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/hresult.h"
#include "common/log.h"
#include "common/utf8.h"
#include "video/win/device.h"
#include "video/win/mingw_mf.h"

namespace torvex::video::win::encoder {
namespace {

constexpr std::string_view kTarget = log::target::kEncoder;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

struct EnumPass {
  UINT32 flags;
  bool hardware;           // the hardware encoders of the device's adapter
  const char* word;        // for the INFO and WARN lines
  const char* short_word;  // for the DEBUG line
};
constexpr EnumPass kPasses[] = {
    {MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, true, "hardware", "hw"},
    {MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER, false, "software", "sw"},
};

// The encoders of one pass, in the order the system sorted them. Hardware
// encoders are those of the adapter `adapter` only: an encoder of another
// GPU refuses our device.
Result<std::vector<ComPtr<IMFActivate>>> list_encoders(const EnumPass& pass, const Result<LUID>& adapter) {
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  const char* call = pass.hardware ? "MFTEnum2" : "MFTEnumEx";
  HRESULT hr = S_OK;
  if (pass.hardware) {
    if (!adapter) return fail(adapter.error());
    ComPtr<IMFAttributes> filter;
    if (hr = MFCreateAttributes(filter.put(), 1); FAILED(hr) || !filter)
      return fail(hr_error("MFCreateAttributes", FAILED(hr) ? hr : E_POINTER));
    const LUID luid = *adapter;
    if (hr = filter->SetBlob(MFT_ENUM_ADAPTER_LUID, reinterpret_cast<const UINT8*>(&luid), sizeof(luid)); FAILED(hr))
      return fail(hr_error("MFT_ENUM_ADAPTER_LUID", hr));
    hr = MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, pass.flags, &input, &output, filter.get(), &activates, &count);
  } else {
    hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, pass.flags, &input, &output, &activates, &count);
  }
  if (FAILED(hr)) return fail(hr_error(call, hr));
  if (count == 0 || !activates) {
    if (activates) CoTaskMemFree(activates);
    return fail(fmt::format("{} returned no encoders", call));
  }
  std::vector<ComPtr<IMFActivate>> list;
  list.reserve(count);
  for (UINT32 i = 0; i < count; ++i) list.push_back(ComPtr<IMFActivate>::attach(activates[i]));
  CoTaskMemFree(activates);
  return list;
}

// MFT_FRIENDLY_NAME_Attribute of an encoder, for the log.
std::string friendly_name(IMFActivate* activate) {
  LPWSTR text = nullptr;
  UINT32 length = 0;
  if (!activate || FAILED(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length)) || !text)
    return "(unnamed)";
  std::string name = utf16_to_utf8(std::wstring_view(text, length));
  CoTaskMemFree(text);
  return name;
}

Result<ComPtr<IMFTransform>> activate_encoder(ComPtr<IMFActivate> activate) {
  if (!activate) return fail("null IMFActivate");
  ComPtr<IMFTransform> transform;
  HRESULT hr = activate->ActivateObject(__uuidof(IMFTransform), transform.put_void());
  activate.reset();
  if (auto r = hr_check("IMFActivate::ActivateObject", hr, transform.get()); !r) return fail(std::move(r.error()));
  return transform;
}

Result<ComPtr<IMFMediaType>> new_media_type(const char* context) {
  ComPtr<IMFMediaType> type;
  HRESULT hr = MFCreateMediaType(type.put());
  if (auto r = hr_check(context, hr, type.get()); !r) return fail(std::move(r.error()));
  return type;
}

// A failed attribute write: the system error, without context.
Result<> check(HRESULT hr) {
  if (FAILED(hr)) return fail(hresult_error(hr));
  return {};
}

// Shuts the transform down when dropped, unless released.
class ShutdownGuard {
 public:
  explicit ShutdownGuard(IMFTransform* transform) : transform_(transform) {}
  ShutdownGuard(const ShutdownGuard&) = delete;
  ~ShutdownGuard() {
    if (transform_) shutdown_transform(transform_);
  }
  void release() { transform_ = nullptr; }

 private:
  IMFTransform* transform_;
};

// The size of the output buffers to bring, or 0 when the transform provides
// its samples.
Result<DWORD> output_buffer_size(IMFTransform* transform, std::uint32_t width, std::uint32_t height) {
  MFT_OUTPUT_STREAM_INFO info{};
  if (HRESULT hr = transform->GetOutputStreamInfo(0, &info); FAILED(hr))
    return fail(hr_error("IMFTransform::GetOutputStreamInfo", hr));
  if (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) return DWORD{0};
  if (info.cbSize > 0) return info.cbSize;
  // No size given: room for an uncompressed picture.
  const std::uint64_t raw = std::uint64_t{width} * height * 3 / 2;
  return static_cast<DWORD>(std::clamp<std::uint64_t>(raw, 65536, 0x7fffffff));
}

// Frame size, frame rate and square pixels.
Result<> set_video_format(IMFMediaType* type, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  if (auto r = set_attr_pair(type, MF_MT_FRAME_SIZE, width, height); !r) return r;
  if (auto r = set_attr_pair(type, MF_MT_FRAME_RATE, fps, 1); !r) return r;
  return set_attr_pair(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
}

}  // namespace

std::uint32_t bitrate_bps(std::uint32_t bitrate_kbps) {
  const std::uint64_t bps = std::uint64_t{bitrate_kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
}

std::chrono::nanoseconds frame_duration(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(kNanosPerSecond / fps);
}

LONGLONG sample_duration_100ns(std::uint32_t fps) {
  return static_cast<LONGLONG>((kNanosPerSecond / std::max<std::uint32_t>(fps, 1)) / 100);
}

LONGLONG sample_time_100ns(std::chrono::nanoseconds elapsed) { return static_cast<LONGLONG>(elapsed.count() / 100); }

bool begins_with_sps(std::span<const std::uint8_t> out) {
  if (out.size() >= 5 && out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 1) return (out[4] & 0x1f) == 7;
  if (out.size() >= 4 && out[0] == 0 && out[1] == 0 && out[2] == 1) return (out[3] & 0x1f) == 7;
  return false;
}

std::vector<std::uint8_t> frame_data(std::vector<std::uint8_t> output, bool keyframe,
                                     const std::vector<std::uint8_t>& sequence_header) {
  if (!keyframe || sequence_header.empty() || begins_with_sps(output)) return output;
  std::vector<std::uint8_t> data;
  data.reserve(sequence_header.size() + output.size());
  data.insert(data.end(), sequence_header.begin(), sequence_header.end());
  data.insert(data.end(), output.begin(), output.end());
  return data;
}

Result<> set_attr_pair(IMFAttributes* attributes, const GUID& key, std::uint32_t high, std::uint32_t low) {
  const UINT64 value = (UINT64{high} << 32) | low;
  if (HRESULT hr = attributes->SetUINT64(key, value); FAILED(hr))
    return fail(hr_error(fmt::format("SetUINT64 for {}", guid_text(key)), hr));
  return {};
}

namespace {

// ICodecAPI::SetValue, then the variant cleared.
HRESULT set_codec_value(ICodecAPI* codec, const GUID& property, VARIANT& var) {
  HRESULT hr = codec->SetValue(&property, &var);
  (void)VariantClear(&var);
  return hr;
}

VARIANT ui4_variant(std::uint32_t value) {
  VARIANT var;
  VariantInit(&var);
  V_VT(&var) = VT_UI4;
  V_UI4(&var) = value;
  return var;
}

// A set-up property the stream's latency and rate rely on: a refusal is
// worth a warning.
void set_setup_knob(ICodecAPI* codec, const GUID& property, VARIANT var) {
  if (HRESULT hr = set_codec_value(codec, property, var); FAILED(hr))
    TLOG_WARN(kTarget, "codec knob {} not settable: {}", guid_text(property), hresult_error(hr));
}

}  // namespace

void set_codec_knob(ICodecAPI* codec, const GUID& property, std::uint32_t value) {
  VARIANT var = ui4_variant(value);
  if (HRESULT hr = set_codec_value(codec, property, var); FAILED(hr))
    TLOG_DEBUG(kTarget, "codec knob {} not settable: {}", guid_text(property), hresult_error(hr));
}

std::optional<std::vector<std::uint8_t>> read_sequence_header(IMFTransform* transform) {
  ComPtr<IMFMediaType> type;
  if (FAILED(transform->GetOutputCurrentType(0, type.put())) || !type) return std::nullopt;
  UINT32 size = 0;
  if (FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) return std::nullopt;
  std::vector<std::uint8_t> header(size, 0);
  if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr))) return std::nullopt;
  return header;
}

namespace {

// The set-up of H264Encoder::create, one function per step.

// The device manager that hands our device to the encoder.
Result<ComPtr<IMFDXGIDeviceManager>> create_device_manager(ID3D11Device* device) {
  UINT token = 0;
  ComPtr<IMFDXGIDeviceManager> manager;
  HRESULT hr = MFCreateDXGIDeviceManager(&token, manager.put());
  if (auto r = hr_check("MFCreateDXGIDeviceManager", hr, manager.get(), "null IMFDXGIDeviceManager"); !r)
    return fail(std::move(r.error()));
  if (hr = manager->ResetDevice(device, token); FAILED(hr))
    return fail(hr_error("IMFDXGIDeviceManager::ResetDevice", hr));
  return manager;
}

// Whether the encoder is asynchronous; such an encoder must be unlocked.
// `attributes` keeps the transform's attribute store, when it has one.
Result<bool> unlock_async(IMFTransform* transform, ComPtr<IMFAttributes>& attributes) {
  if (FAILED(transform->GetAttributes(attributes.put())) || !attributes) return false;
  UINT32 value = 0;
  const bool async = SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &value)) && value == 1;
  if (async) {
    if (HRESULT hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1); FAILED(hr))
      return fail(hr_error("MF_TRANSFORM_ASYNC_UNLOCK", hr));
  }
  (void)attributes->SetUINT32(MF_LOW_LATENCY, 1);
  return async;
}

// Whether the encoder takes a Direct3D 11 device: a transform without
// MF_SA_D3D11_AWARE answers MFT_MESSAGE_SET_D3D_MANAGER with E_NOTIMPL.
bool d3d11_aware(IMFAttributes* attributes) {
  UINT32 aware = 0;
  return attributes && SUCCEEDED(attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware)) && aware != 0;
}

Result<> set_device_manager(IMFTransform* transform, IMFDXGIDeviceManager* manager) {
  if (HRESULT hr = transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager));
      FAILED(hr))
    return fail(hr_error("MFT_MESSAGE_SET_D3D_MANAGER", hr));
  return {};
}

// H.264 out, set before the input type. Returns the type now set.
Result<ComPtr<IMFMediaType>> set_output_type(IMFTransform* transform, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t fps, std::uint32_t bps, std::uint32_t gop) {
  auto out_type = new_media_type("MFCreateMediaType(out)");
  if (!out_type) return fail(std::move(out_type.error()));
  IMFMediaType* out = out_type->get();
  if (auto r = check(out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)); !r) return fail(std::move(r.error()));
  if (auto r = check(out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264)); !r) return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_AVG_BITRATE, bps)); !r) return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)); !r)
    return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_ConstrainedBase)); !r)
    return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_MAX_KEYFRAME_SPACING, gop)); !r) return fail(std::move(r.error()));
  if (auto r = set_video_format(out, width, height, fps); !r) return fail(std::move(r.error()));
  if (HRESULT hr = transform->SetOutputType(0, out, 0); FAILED(hr)) return fail(hr_error("SetOutputType(H264)", hr));
  return out_type;
}

// NV12 in. Returns the type now set.
Result<ComPtr<IMFMediaType>> set_input_type(IMFTransform* transform, std::uint32_t width, std::uint32_t height,
                                            std::uint32_t fps) {
  auto in_type = new_media_type("MFCreateMediaType(in)");
  if (!in_type) return fail(std::move(in_type.error()));
  IMFMediaType* in = in_type->get();
  if (auto r = check(in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)); !r) return fail(std::move(r.error()));
  if (auto r = check(in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12)); !r) return fail(std::move(r.error()));
  if (auto r = check(in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)); !r)
    return fail(std::move(r.error()));
  if (auto r = set_video_format(in, width, height, fps); !r) return fail(std::move(r.error()));
  if (HRESULT hr = transform->SetInputType(0, in, 0); FAILED(hr)) return fail(hr_error("SetInputType(NV12)", hr));
  return in_type;
}

// Low latency, constant bitrate and the GOP, when the encoder has codec
// settings; nothing otherwise.
ComPtr<ICodecAPI> configure_codec(const ComPtr<IMFTransform>& transform, std::uint32_t bps, std::uint32_t gop) {
  ComPtr<ICodecAPI> codec;
  if (FAILED(transform.query(codec))) codec.reset();
  if (codec) {
    // Low-latency mode is a VARIANT_BOOL; the other properties are VT_UI4.
    VARIANT low_latency;
    VariantInit(&low_latency);
    V_VT(&low_latency) = VT_BOOL;
    V_BOOL(&low_latency) = VARIANT_TRUE;
    set_setup_knob(codec.get(), CODECAPI_AVLowLatencyMode, low_latency);
    set_setup_knob(codec.get(), CODECAPI_AVEncCommonRateControlMode, ui4_variant(eAVEncCommonRateControlMode_CBR));
    set_setup_knob(codec.get(), CODECAPI_AVEncCommonMeanBitRate, ui4_variant(bps));
    set_setup_knob(codec.get(), CODECAPI_AVEncMPVGOPSize, ui4_variant(gop));
    set_setup_knob(codec.get(), CODECAPI_AVEncCommonQualityVsSpeed, ui4_variant(20));
    set_setup_knob(codec.get(), CODECAPI_AVEncNumWorkerThreads, ui4_variant(1));
  }
  return codec;
}

// The event generator of an asynchronous encoder that offers one.
ComPtr<IMFMediaEventGenerator> event_generator(const ComPtr<IMFTransform>& transform, bool async) {
  ComPtr<IMFMediaEventGenerator> events;
  if (async && FAILED(transform.query(events))) events.reset();
  return events;
}

Result<> begin_streaming(IMFTransform* transform) {
  if (HRESULT hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr))
    return fail(hresult_error(hr));
  if (HRESULT hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr))
    return fail(hresult_error(hr));
  return {};
}

// The sequence header the encoder offers now; empty when it has none.
std::vector<std::uint8_t> first_sequence_header(IMFTransform* transform) {
  std::vector<std::uint8_t> header = read_sequence_header(transform).value_or(std::vector<std::uint8_t>{});
  if (header.empty()) TLOG_DEBUG(kTarget, "MFT exposed no sequence header; relying on inline SPS/PPS");
  return header;
}

}  // namespace

Result<H264Encoder> H264Encoder::create(ID3D11Device* device, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fps, std::uint32_t bitrate_kbps, std::uint32_t gop) {
  auto manager = create_device_manager(device);
  if (!manager) return fail(std::move(manager.error()));
  const Result<LUID> adapter = adapter_luid(device);

  // Hardware encoders of our adapter first, then software ones; within a
  // pass, one after the other until one can be set up.
  std::optional<Error> set_up_error;  // of the last encoder that activated
  for (const EnumPass& pass : kPasses) {
    auto encoders = list_encoders(pass, adapter);
    if (!encoders) {
      TLOG_DEBUG(kTarget, "no {} H.264 MFT: {:#}", pass.short_word, encoders.error());
      continue;
    }
    std::optional<Error> pass_error;
    for (ComPtr<IMFActivate>& activate : *encoders) {
      const std::string name = friendly_name(activate.get());
      auto transform = activate_encoder(std::move(activate));
      Result<H264Encoder> encoder =
          transform ? set_up(std::move(*transform), device, manager->get(), width, height, fps, bitrate_kbps, gop)
                    : fail(std::move(transform.error()));
      if (encoder) {
        TLOG_INFO(kTarget, "using {} H.264 MFT", pass.word);
        TLOG_INFO(kTarget, "H.264 encoder ready: {}x{}@{} {}kbps, async={}", width, height, fps, bitrate_kbps,
                  encoder->async_);
        encoder->device_manager_ = std::move(*manager);
        return encoder;
      }
      TLOG_WARN(kTarget, "{} H.264 MFT \"{}\" unusable: {:#}", pass.word, name, encoder.error());
      if (transform) set_up_error = encoder.error();
      pass_error = std::move(encoder.error());
    }
    TLOG_DEBUG(kTarget, "no {} H.264 MFT: {:#}", pass.short_word, *pass_error);
  }
  // An encoder that activated but refused the stream says more than a list.
  if (set_up_error) return fail(std::move(*set_up_error));
  return fail("no H.264 encoder MFT available (update your GPU driver?)");
}

Result<H264Encoder> H264Encoder::set_up(ComPtr<IMFTransform> transform, ID3D11Device* device,
                                        IMFDXGIDeviceManager* manager, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fps, std::uint32_t bitrate_kbps, std::uint32_t gop) {
  // Every failure from here on shuts the transform down before its release.
  ShutdownGuard shutdown_on_failure(transform.get());

  // The media types and the attribute store are held until the encoder is ready.
  ComPtr<IMFAttributes> attributes;
  auto async = unlock_async(transform.get(), attributes);
  if (!async) return fail(std::move(async.error()));

  // An encoder that takes no Direct3D 11 device is fed copies in system memory.
  const bool gpu_input = d3d11_aware(attributes.get());
  if (gpu_input)
    if (auto r = set_device_manager(transform.get(), manager); !r) return fail(std::move(r.error()));

  const std::uint32_t bps = bitrate_bps(bitrate_kbps);
  auto out_type = set_output_type(transform.get(), width, height, fps, bps, gop);
  if (!out_type) return fail(std::move(out_type.error()));
  auto in_type = set_input_type(transform.get(), width, height, fps);
  if (!in_type) return fail(std::move(in_type.error()));

  // Output samples: ours unless the transform provides them.
  auto output_size = output_buffer_size(transform.get(), width, height);
  if (!output_size) return fail(std::move(output_size.error()));

  ComPtr<ICodecAPI> codec = configure_codec(transform, bps, gop);
  ComPtr<IMFMediaEventGenerator> events = event_generator(transform, *async);

  if (auto r = begin_streaming(transform.get()); !r) return fail(std::move(r.error()));
  std::vector<std::uint8_t> header = first_sequence_header(transform.get());

  H264Encoder encoder;
  shutdown_on_failure.release();
  encoder.transform_ = std::move(transform);
  encoder.output_size_ = *output_size;
  encoder.width_ = width;
  encoder.height_ = height;
  if (!gpu_input) device->GetImmediateContext(encoder.context_.put());
  encoder.codec_api_ = std::move(codec);
  encoder.events_ = std::move(events);
  encoder.sequence_header_ = std::move(header);
  encoder.fps_ = fps;
  encoder.async_ = *async;
  return encoder;
}

H264Encoder::~H264Encoder() {
  if (transform_) {
    // No drain: output still inside the encoder is discarded.
    (void)transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    (void)transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    shutdown_transform(transform_.get());
  }
  in_flight_.clear();
  output_buffer_.reset();
  staging_.reset();
  context_.reset();
  transform_.reset();
  codec_api_.reset();
  events_.reset();
  device_manager_.reset();
  sequence_header_.clear();
  sequence_header_.shrink_to_fit();
}

void shutdown_transform(IMFTransform* transform) {
  ComPtr<IMFShutdown> shutdown;
  if (SUCCEEDED(ComPtr<IMFTransform>::share(transform).query(shutdown)) && shutdown) (void)shutdown->Shutdown();
}

bool H264Encoder::holds(ID3D11Texture2D* texture) const {
  for (const InFlight& f : in_flight_)
    if (f.texture.get() == texture) return true;
  return false;
}

namespace {

// A DXGI surface buffer over the texture, its length set.
Result<ComPtr<IMFMediaBuffer>> surface_buffer(ID3D11Texture2D* texture) {
  ComPtr<IMFMediaBuffer> buffer;
  HRESULT hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture, 0, FALSE, buffer.put());
  if (auto r = hr_check("MFCreateDXGISurfaceBuffer", hr, buffer.get()); !r) return fail(std::move(r.error()));

  ComPtr<IMF2DBuffer2> two_d;
  DWORD length = 0;
  if (SUCCEEDED(buffer.query(two_d)) && two_d && SUCCEEDED(two_d->GetContiguousLength(&length))) {
    if (hr = buffer->SetCurrentLength(length); FAILED(hr)) return fail(hresult_error(hr));
  }
  return buffer;
}

}  // namespace

Result<ComPtr<IMFMediaBuffer>> H264Encoder::system_memory_copy(ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  D3D11_TEXTURE2D_DESC have{};
  if (staging_) staging_->GetDesc(&have);
  if (!staging_ || have.Width != desc.Width || have.Height != desc.Height) {
    staging_.reset();
    D3D11_TEXTURE2D_DESC want = desc;
    want.Usage = D3D11_USAGE_STAGING;
    want.BindFlags = 0;
    want.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    want.MiscFlags = 0;
    ComPtr<ID3D11Device> device;
    texture->GetDevice(device.put());
    HRESULT hr = device->CreateTexture2D(&want, nullptr, staging_.put());
    if (auto r = hr_check("ID3D11Device::CreateTexture2D (staging)", hr, staging_.get()); !r)
      return fail(std::move(r.error()));
  }
  context_->CopyResource(staging_.get(), texture);

  // NV12: the luma rows, then the half-height rows of interleaved chroma,
  // packed at the texture's width.
  const std::size_t row = desc.Width;
  const std::size_t rows = desc.Height + desc.Height / 2;
  ComPtr<IMFMediaBuffer> buffer;
  HRESULT hr = MFCreateMemoryBuffer(static_cast<DWORD>(row * rows), buffer.put());
  if (auto r = hr_check("MFCreateMemoryBuffer", hr, buffer.get()); !r) return fail(std::move(r.error()));
  BYTE* dst = nullptr;
  if (hr = buffer->Lock(&dst, nullptr, nullptr); FAILED(hr)) return fail(hr_error("IMFMediaBuffer::Lock", hr));
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
    (void)buffer->Unlock();
    return fail(hr_error("ID3D11DeviceContext::Map", hr));
  }
  const auto* src = static_cast<const BYTE*>(mapped.pData);
  for (std::size_t y = 0; y < rows; ++y) std::memcpy(dst + y * row, src + y * mapped.RowPitch, row);
  context_->Unmap(staging_.get(), 0);
  (void)buffer->Unlock();
  if (hr = buffer->SetCurrentLength(static_cast<DWORD>(row * rows)); FAILED(hr)) return fail(hresult_error(hr));
  return buffer;
}

Result<> feed_encoder(H264Encoder& encoder, ID3D11Texture2D* texture, std::chrono::nanoseconds elapsed) {
  const bool gpu_input = !encoder.context_;
  auto input = gpu_input ? surface_buffer(texture) : encoder.system_memory_copy(texture);
  if (!input) return fail(std::move(input.error()));
  ComPtr<IMFMediaBuffer> buffer = std::move(*input);

  ComPtr<IMFSample> sample;
  HRESULT hr = MFCreateSample(sample.put());
  if (auto r = hr_check("MFCreateSample", hr, sample.get()); !r) return fail(std::move(r.error()));
  if (hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return fail(hresult_error(hr));
  if (hr = sample->SetSampleTime(sample_time_100ns(elapsed)); FAILED(hr)) return fail(hresult_error(hr));
  if (hr = sample->SetSampleDuration(sample_duration_100ns(encoder.fps_)); FAILED(hr)) return fail(hresult_error(hr));
  if (hr = encoder.transform_->ProcessInput(0, sample.get(), 0); FAILED(hr)) return fail(hr_error("ProcessInput", hr));
  // A copy in system memory leaves the texture free at once.
  encoder.in_flight_.push_back(
      {sample_time_100ns(elapsed), gpu_input ? ComPtr<ID3D11Texture2D>::share(texture) : ComPtr<ID3D11Texture2D>{}});
  return {};
}

namespace {

// A sample of ours with an empty buffer for ProcessOutput.
Result<ComPtr<IMFSample>> output_sample(ComPtr<IMFMediaBuffer>& buffer, DWORD size) {
  if (!buffer) {
    HRESULT hr = MFCreateMemoryBuffer(size, buffer.put());
    if (auto r = hr_check("MFCreateMemoryBuffer", hr, buffer.get()); !r) return fail(std::move(r.error()));
  }
  if (HRESULT hr = buffer->SetCurrentLength(0); FAILED(hr)) return fail(hresult_error(hr));
  ComPtr<IMFSample> sample;
  HRESULT hr = MFCreateSample(sample.put());
  if (auto r = hr_check("MFCreateSample", hr, sample.get()); !r) return fail(std::move(r.error()));
  if (hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return fail(hresult_error(hr));
  return sample;
}

}  // namespace

Result<> H264Encoder::renegotiate_output() {
  IMFTransform* transform = transform_.get();
  ComPtr<IMFMediaType> type;
  HRESULT hr = transform->GetOutputAvailableType(0, 0, type.put());
  if (auto r = hr_check("GetOutputAvailableType", hr, type.get()); !r) return fail(std::move(r.error()));
  if (hr = transform->SetOutputType(0, type.get(), 0); FAILED(hr)) return fail(hr_error("SetOutputType", hr));
  if (auto header = read_sequence_header(transform); header && !header->empty()) sequence_header_ = std::move(*header);
  auto size = output_buffer_size(transform, width_, height_);
  if (!size) return fail(std::move(size.error()));
  if (*size != output_size_) output_buffer_.reset();
  output_size_ = *size;
  return {};
}

Result<std::optional<EncodedFrame>> drain_encoder(H264Encoder& encoder) {
  ComPtr<IMFSample> sample;
  HRESULT hr = S_OK;
  // A stream change is settled by taking the new output type. A synchronous
  // encoder is asked again at once; an asynchronous one allows one call per
  // METransformHaveOutput and hands the output over with the next one.
  for (int attempt = 0;; ++attempt) {
    ComPtr<IMFSample> ours;
    if (encoder.output_size_ > 0) {
      auto made = output_sample(encoder.output_buffer_, encoder.output_size_);
      if (!made) return fail(std::move(made.error()));
      ours = std::move(*made);
    }
    MFT_OUTPUT_DATA_BUFFER output{};
    output.dwStreamID = 0;
    output.pSample = ours.get();
    DWORD status = 0;
    hr = encoder.transform_->ProcessOutput(0, 1, &output, &status);
    if (output.pSample != ours.get())
      sample = ComPtr<IMFSample>::attach(output.pSample);
    else if (SUCCEEDED(hr))
      sample = std::move(ours);
    auto events = ComPtr<IMFCollection>::attach(output.pEvents);
    events.reset();
    if (hr != MF_E_TRANSFORM_STREAM_CHANGE) break;
    sample.reset();
    if (attempt == 2) return fail(hr_error("ProcessOutput: the output type kept changing", hr));
    if (auto r = encoder.renegotiate_output(); !r)
      return fail(std::move(r.error()).context("ProcessOutput: stream change"));
    if (encoder.events_) return std::nullopt;
  }
  if (FAILED(hr)) {
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::nullopt;
    return fail(fmt::format("ProcessOutput: {}", hresult_error(hr).message()));
  }
  if (!sample) return std::nullopt;

  // The pictures up to this one are out of the encoder.
  LONGLONG time = 0;
  if (SUCCEEDED(sample->GetSampleTime(&time))) {
    while (!encoder.in_flight_.empty() && encoder.in_flight_.front().time <= time) encoder.in_flight_.pop_front();
  } else if (!encoder.in_flight_.empty()) {
    encoder.in_flight_.pop_front();
  }

  UINT32 clean_point = 0;
  const bool keyframe = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point == 1;

  ComPtr<IMFMediaBuffer> buffer;
  hr = sample->ConvertToContiguousBuffer(buffer.put());
  if (auto r = hr_check("IMFSample::ConvertToContiguousBuffer", hr, buffer.get()); !r)
    return fail(std::move(r.error()));
  BYTE* bytes = nullptr;
  DWORD length = 0;
  if (hr = buffer->Lock(&bytes, nullptr, &length); FAILED(hr)) return fail(hr_error("IMFMediaBuffer::Lock", hr));
  std::vector<std::uint8_t> out(bytes, bytes + length);
  (void)buffer->Unlock();
  buffer.reset();

  EncodedFrame frame;
  frame.duration = frame_duration(encoder.fps_);
  frame.data =
      std::make_shared<const std::vector<std::uint8_t>>(frame_data(std::move(out), keyframe, encoder.sequence_header_));
  frame.keyframe = keyframe;
  sample.reset();
  return frame;
}

}  // namespace torvex::video::win::encoder
