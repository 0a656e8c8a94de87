// The stand-in H.264 encoder transforms: an asynchronous "hardware" one with
// an event generator and a synchronous "software" one, both on libopenh264.
#include <windows.h>
#include <codecapi.h>
#include <dxgi.h>
#include <combaseapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mftransform.h>
#include <strmif.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "mf_attributes.h"
#include "mf_codec_settings.h"
#include "mf_encode_worker.h"
#include "mf_event_queue.h"
#include "mf_internal.h"
#include "mf_picture.h"
#include "mf_picture_encoder.h"
#include "winshim/sim/graphics.h"

namespace winshim::mf {
namespace {

using sim::media::Transform;

class H264Transform;

// Live transforms, for sim::media::queue_event and change_output_type.
std::mutex g_live_mutex;
std::set<H264Transform*> g_live;

// "IMFTransform::ProcessMessage(<message>)", for failing one message alone.
std::string message_call_name(MFT_MESSAGE_TYPE message) {
  const char* name = "OTHER";
  switch (message) {
    case MFT_MESSAGE_SET_D3D_MANAGER: name = "MFT_MESSAGE_SET_D3D_MANAGER"; break;
    case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING: name = "MFT_MESSAGE_NOTIFY_BEGIN_STREAMING"; break;
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM: name = "MFT_MESSAGE_NOTIFY_START_OF_STREAM"; break;
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM: name = "MFT_MESSAGE_NOTIFY_END_OF_STREAM"; break;
    case MFT_MESSAGE_NOTIFY_END_STREAMING: name = "MFT_MESSAGE_NOTIFY_END_STREAMING"; break;
    case MFT_MESSAGE_COMMAND_DRAIN: name = "MFT_MESSAGE_COMMAND_DRAIN"; break;
    case MFT_MESSAGE_COMMAND_FLUSH: name = "MFT_MESSAGE_COMMAND_FLUSH"; break;
    default: break;
  }
  return std::string("IMFTransform::ProcessMessage(") + name + ")";
}

UINT32 uint32_attr(IMFAttributes* a, REFGUID key, UINT32 fallback) {
  UINT32 v = 0;
  return a && SUCCEEDED(a->GetUINT32(key, &v)) ? v : fallback;
}
UINT64 uint64_attr(IMFAttributes* a, REFGUID key) {
  UINT64 v = 0;
  return a && SUCCEEDED(a->GetUINT64(key, &v)) ? v : 0;
}
bool guid_is(IMFAttributes* a, REFGUID key, REFGUID want) {
  GUID v{};
  return SUCCEEDED(a->GetGUID(key, &v)) && v == want;
}

// Copies a media type (the transform keeps its own).
IMFMediaType* copy_type(IMFMediaType* type) {
  IMFMediaType* copy = new_media_type();
  type->CopyAllItems(copy);
  return copy;
}

// Whether the sample's first buffer is a DXGI surface buffer.
bool is_gpu_sample(IMFSample* sample) {
  Ref<IMFMediaBuffer> buffer;
  if (FAILED(sample->GetBufferByIndex(0, buffer.put())) || !buffer) return false;
  return static_cast<bool>(query<IMFDXGIBuffer>(buffer.get()));
}

// Writes an output into a sample of the caller's.
HRESULT fill_caller_sample(IMFSample* sample, const PendingOutput& out) {
  Ref<IMFMediaBuffer> buffer;
  if (FAILED(sample->GetBufferByIndex(0, buffer.put())) || !buffer) return E_INVALIDARG;
  if (HRESULT hr = write_buffer(buffer.get(), out.frame.data.data(), static_cast<DWORD>(out.frame.data.size()));
      FAILED(hr))
    return hr;
  sample->SetSampleTime(out.time);
  sample->SetSampleDuration(out.duration);
  sample->SetUINT32(MFSampleExtension_CleanPoint, out.frame.keyframe ? 1 : 0);
  return S_OK;
}

// The adapter a device manager's device sits on, or nothing.
std::optional<LUID> manager_adapter(IMFDXGIDeviceManager* manager) {
  HANDLE handle = nullptr;
  if (FAILED(manager->OpenDeviceHandle(&handle))) return std::nullopt;
  Ref<IDXGIDevice> device;
  std::optional<LUID> luid;
  if (SUCCEEDED(manager->LockDevice(handle, __uuidof(IDXGIDevice), reinterpret_cast<void**>(device.put()), TRUE))) {
    Ref<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc{};
    if (SUCCEEDED(device->GetAdapter(adapter.put())) && adapter && SUCCEEDED(adapter->GetDesc(&desc)))
      luid = desc.AdapterLuid;
    manager->UnlockDevice(handle, FALSE);
  }
  manager->CloseDeviceHandle(handle);
  return luid;
}

// Only the hardware transforms take a Direct3D 11 device.
IMFAttributes* transform_attributes(bool hardware, bool async) {
  if (hardware && async) return new_attributes_with({{MF_TRANSFORM_ASYNC, 1}, {MF_SA_D3D11_AWARE, 1}});
  if (hardware) return new_attributes_with({{MF_SA_D3D11_AWARE, 1}});
  if (async) return new_attributes_with({{MF_TRANSFORM_ASYNC, 1}});
  return new_attributes();
}

bool same_luid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

class H264Transform final
    : public ComObject<H264Transform, IMFTransform, IMFMediaEventGenerator, ICodecAPI, IMFShutdown> {
 public:
  // `adapter`: the LUID of the adapter a hardware transform runs on.
  H264Transform(bool hardware, std::optional<LUID> adapter, const sim::media::Options& options)
      : hardware_(hardware),
        adapter_(adapter),
        async_(hardware ? options.hardware == Transform::Async : options.software == Transform::Async),
        events_offered_(async_ && options.event_generator),
        codec_api_offered_(options.codec_api),
        attributes_offered_(options.attributes),
        exposes_header_(hardware && options.sequence_header),
        stream_change_at_start_(options.stream_change_at_start),
        attributes_(adopt(transform_attributes(hardware, async_))),
        worker_(std::max(options.async_inputs, 1), options.async_hold, encoder_, codec_, outputs_, events_) {
    with_record([](auto& r) { ++r.live_transforms; });
    std::lock_guard lock(g_live_mutex);
    g_live.insert(this);
  }

  ~H264Transform() override {
    {
      std::lock_guard lock(g_live_mutex);
      g_live.erase(this);
    }
    const bool leaked = async_ && !shut_down_;
    events_.close();
    worker_.stop();
    // An asynchronous transform released without a shutdown stays counted.
    if (!leaked) with_record([](auto& r) { --r.live_transforms; });
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out && ((riid == __uuidof(IMFMediaEventGenerator) && !events_offered_) ||
                (riid == __uuidof(ICodecAPI) && !codec_api_offered_) || (riid == __uuidof(IMFShutdown) && !async_))) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return ComObject::QueryInterface(riid, out);
  }

  // Queues an event for GetEvent (also used by the test control). MEError
  // stops the transform.
  void queue(MediaEventType type, HRESULT status) {
    if (type == MEError) worker_.fail(status);
    events_.push(type, status);
  }

  bool offers_events() const { return events_offered_; }

  void change_output_type() {
    std::lock_guard lock(mutex_);
    stream_change_ = true;
  }

  // ---- IMFShutdown ----
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return S_OK;
      shut_down_ = true;
    }
    events_.shut_down();
    worker_.stop();
    outputs_.clear();
    with_record([](auto& r) { ++r.shutdowns; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* status) override {
    if (!status) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    if (!shut_down_) return MF_E_INVALIDREQUEST;
    *status = MFSHUTDOWN_COMPLETED;
    return S_OK;
  }

  // ---- IMFTransform ----
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* in_min, DWORD* in_max, DWORD* out_min, DWORD* out_max) override {
    if (!in_min || !in_max || !out_min || !out_max) return E_POINTER;
    *in_min = *in_max = *out_min = *out_max = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* inputs, DWORD* outputs) override {
    if (!inputs || !outputs) return E_POINTER;
    *inputs = *outputs = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    *info = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) override {
    if (HRESULT hr = injected("IMFTransform::GetOutputStreamInfo"); FAILED(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!info) return E_POINTER;
    *info = {};
    if (async_) {
      info->dwFlags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_WHOLE_SAMPLES;
      return S_OK;
    }
    // Like the platform's software encoder: the caller brings the samples.
    std::lock_guard lock(mutex_);
    if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE;
    info->cbSize = output_buffer_size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override {
    if (HRESULT hr = injected("IMFTransform::GetAttributes"); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    if (!attributes_offered_) {
      *out = nullptr;
      return E_NOTIMPL;
    }
    hand_out(out, attributes_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** out) override {
    if (HRESULT hr = injected("IMFTransform::GetOutputAvailableType"); FAILED(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index > 0) return MF_E_NO_MORE_TYPES;
    return current_type(stream, out, true);
  }

  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (HRESULT hr = injected("IMFTransform::SetOutputType"); FAILED(hr)) return hr;
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    UINT64 size = uint64_attr(type, MF_MT_FRAME_SIZE);
    with_record([&](auto& r) { r.requested_sizes.push_back(size); });
    UINT32 w = static_cast<UINT32>(size >> 32), h = static_cast<UINT32>(size);
    if (!guid_is(type, MF_MT_MAJOR_TYPE, MFMediaType_Video) || !guid_is(type, MF_MT_SUBTYPE, MFVideoFormat_H264) ||
        w < kMinEngineSize || h < kMinEngineSize || (uint64_attr(type, MF_MT_FRAME_RATE) >> 32) == 0)
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    std::lock_guard lock(mutex_);
    if (encoder_.is_open()) {
      // While streaming only the type offered after a stream change.
      if (!stream_change_ || size != uint64_attr(output_type_.get(), MF_MT_FRAME_SIZE)) return MF_E_INVALIDMEDIATYPE;
      stream_change_ = false;
      with_record([](auto& r) { ++r.output_type_changes; });
      output_type_ = adopt(copy_type(type));
      if (std::exchange(owe_have_output_, false)) events_.push(METransformHaveOutput, S_OK);
      return S_OK;
    }
    output_type_ = adopt(copy_type(type));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
    if (HRESULT hr = injected("IMFTransform::SetInputType"); FAILED(hr)) return hr;
    if (HRESULT hr = check_unlocked(); FAILED(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!type) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Like the system's encoders, the output type comes first.
    if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    const UINT64 size = uint64_attr(type, MF_MT_FRAME_SIZE);
    if (!guid_is(type, MF_MT_MAJOR_TYPE, MFMediaType_Video) || !guid_is(type, MF_MT_SUBTYPE, MFVideoFormat_NV12) ||
        size != uint64_attr(output_type_.get(), MF_MT_FRAME_SIZE))
      return MF_E_INVALIDMEDIATYPE;
    // NV12 has no odd sizes (DXGI_FORMAT page: "Width and height must be
    // even"); hardware encoders refuse such a type.
    if ((size >> 32) % 2 != 0 || (size & 0xFFFFFFFF) % 2 != 0) return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    input_type_ = adopt(copy_type(type));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD stream, IMFMediaType** out) override {
    return current_type(stream, out, false);
  }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD stream, IMFMediaType** out) override {
    if (HRESULT hr = injected("IMFTransform::GetOutputCurrentType"); FAILED(hr)) return hr;
    return current_type(stream, out, true);
  }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD stream, DWORD* flags) override {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!flags) return E_POINTER;
    *flags = outputs_.empty() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override {
    if (!flags) return E_POINTER;
    *flags = outputs_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
    if (HRESULT hr = injected("IMFTransform::ProcessMessage"); FAILED(hr)) return hr;
    if (HRESULT hr = injected(message_call_name(message)); FAILED(hr)) return hr;
    if (HRESULT hr = check_usable(); FAILED(hr)) return hr;
    with_record([&](auto& r) { r.messages.push_back(static_cast<std::uint32_t>(message)); });
    switch (message) {
      case MFT_MESSAGE_SET_D3D_MANAGER: return set_manager(reinterpret_cast<IUnknown*>(param));
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING: {
        std::lock_guard lock(mutex_);
        return open_engine();
      }
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM: {
        std::lock_guard lock(mutex_);
        if (HRESULT hr = open_engine(); FAILED(hr)) return hr;
        if (stream_change_at_start_) stream_change_ = true;
        if (events_offered_) worker_.start();
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM: worker_.end_of_stream(); return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN: worker_.drain(); return S_OK;
      case MFT_MESSAGE_COMMAND_FLUSH: {
        std::lock_guard lock(mutex_);
        outputs_.clear();
        worker_.flush();
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_DROP_SAMPLES:
      case MFT_MESSAGE_COMMAND_TICK:
      case MFT_MESSAGE_COMMAND_MARKER: return S_OK;
    }
    return E_INVALIDARG;
  }

  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD) override {
    if (HRESULT hr = injected("IMFTransform::ProcessInput"); FAILED(hr)) return hr;
    if (HRESULT hr = check_usable(); FAILED(hr)) return hr;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!sample) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!input_type_ || !output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (HRESULT hr = open_engine(); FAILED(hr)) return hr;
    if (events_offered_) {
      if (!worker_.wants_input()) return MF_E_NOTACCEPTING;
    } else if (!outputs_.empty()) {
      return MF_E_NOTACCEPTING;
    }
    Picture picture;
    if (HRESULT hr = read_picture(sample, encoder_.config().width, encoder_.config().height, &picture); FAILED(hr))
      return hr;
    const bool gpu = is_gpu_sample(sample);
    with_record([&](auto& r) {
      ++r.inputs;
      if (gpu) ++r.gpu_inputs;
      r.input_times.push_back(picture.time);
      r.input_durations.push_back(picture.duration);
    });
    if (events_offered_) {
      worker_.give(Job{Ref<IMFSample>(sample), std::move(picture)});
      return S_OK;
    }
    if (auto out = encoder_.encode(picture, codec_.take_forced_keyframe())) outputs_.push(std::move(*out));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                          DWORD* status) override {
    if (HRESULT hr = injected("IMFTransform::ProcessOutput"); FAILED(hr)) return hr;
    if (HRESULT hr = check_usable(); FAILED(hr)) return hr;
    if (flags != 0 || count != 1 || !buffers || !status) return E_INVALIDARG;
    if (buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
    // The asynchronous transform provides its samples, the synchronous one
    // fills the caller's.
    if (async_ ? buffers[0].pSample != nullptr : buffers[0].pSample == nullptr) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    if (!output_type_ || !input_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    // One call for each METransformHaveOutput taken, as on the platform.
    if (events_offered_ && !events_.take_output_permit()) return E_UNEXPECTED;
    if (stream_change_) {
      buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      *status = 0;
      // The output comes with the next METransformHaveOutput, once the new
      // type is set.
      owe_have_output_ = events_offered_;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    HRESULT hr = outputs_.take([&](const PendingOutput& out) {
      if (!async_) return fill_caller_sample(buffers[0].pSample, out);
      buffers[0].pSample = new_output_sample(out.frame.data.data(), static_cast<DWORD>(out.frame.data.size()), out.time,
                                             out.duration, out.frame.keyframe);
      return S_OK;
    });
    if (FAILED(hr)) return hr;
    buffers[0].dwStatus = 0;
    buffers[0].pEvents = nullptr;
    *status = 0;
    with_record([](auto& r) { ++r.outputs; });
    return S_OK;
  }

  // ---- IMFMediaEventGenerator ----
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** out) override {
    if (HRESULT hr = injected("IMFMediaEventGenerator::GetEvent"); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    return events_.next(flags, out);
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID, HRESULT status, const PROPVARIANT*) override {
    queue(type, status);
    return S_OK;
  }

  // ---- ICodecAPI ----
  HRESULT STDMETHODCALLTYPE IsSupported(const GUID* api) override {
    if (!api) return E_POINTER;
    return CodecSettings::known(*api) ? S_OK : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* api) override { return IsSupported(api); }
  HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* value) override {
    if (!api || !value) return E_POINTER;
    return codec_.get(*api, value);
  }
  HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) override {
    if (HRESULT hr = injected("ICodecAPI::SetValue"); FAILED(hr)) return hr;
    if (!api || !value) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = codec_.set(*api, *value); FAILED(hr)) return hr;
    if (*api == CODECAPI_AVEncCommonMeanBitRate) encoder_.set_bitrate(value->ulVal);
    with_record([&](auto& r) { r.codec_values.push_back({*api, CodecSettings::numeric_value(*value)}); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

 private:
  // An asynchronous transform refuses work until the client unlocks it, and
  // after its shutdown.
  HRESULT check_unlocked() {
    if (!async_) return S_OK;
    return uint32_attr(attributes_.get(), MF_TRANSFORM_ASYNC_UNLOCK, 0) ? S_OK : MF_E_TRANSFORM_ASYNC_LOCKED;
  }
  HRESULT check_usable() {
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return MF_E_SHUTDOWN;
    }
    return check_unlocked();
  }

  // Room for the largest access unit: an uncompressed picture, at least 64 KiB.
  DWORD output_buffer_size() const {
    const UINT64 size = uint64_attr(output_type_.get(), MF_MT_FRAME_SIZE);
    const UINT64 w = size >> 32, h = size & 0xffffffffu;
    return static_cast<DWORD>(std::min<UINT64>(std::max<UINT64>(w * h * 3 / 2, 65536), 0x7fffffff));
  }

  HRESULT current_type(DWORD stream, IMFMediaType** out, bool output) {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!out) return E_POINTER;
    std::lock_guard lock(mutex_);
    IMFMediaType* type = output ? output_type_.get() : input_type_.get();
    if (!type) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *out = copy_type(type);
    if (output && exposes_header_ && encoder_.is_open() && !encoder_.parameter_sets().empty())
      (*out)->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, encoder_.parameter_sets().data(),
                      static_cast<UINT32>(encoder_.parameter_sets().size()));
    return S_OK;
  }

  // A transform without MF_SA_D3D11_AWARE answers E_NOTIMPL; a hardware one
  // takes only a device of its own adapter.
  HRESULT set_manager(IUnknown* unknown) {
    if (!hardware_) return E_NOTIMPL;
    Ref<IMFDXGIDeviceManager> manager;
    if (unknown &&
        FAILED(unknown->QueryInterface(__uuidof(IMFDXGIDeviceManager), reinterpret_cast<void**>(manager.put()))))
      return MF_E_UNSUPPORTED_D3D_TYPE;
    if (manager) {
      auto luid = manager_adapter(manager.get());
      if (!luid || !adapter_ || !same_luid(*luid, *adapter_)) return MF_E_UNSUPPORTED_D3D_TYPE;
    }
    std::lock_guard lock(mutex_);
    manager_ = std::move(manager);
    return S_OK;
  }

  // Called with mutex_ held.
  HRESULT open_engine() {
    if (encoder_.is_open()) return S_OK;
    if (!output_type_ || !input_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    IMFMediaType* type = output_type_.get();
    EngineConfig config;
    UINT64 size = uint64_attr(type, MF_MT_FRAME_SIZE);
    config.width = static_cast<UINT32>(size >> 32);
    config.height = static_cast<UINT32>(size);
    config.fps = static_cast<UINT32>(uint64_attr(type, MF_MT_FRAME_RATE) >> 32);
    config.bitrate_bps = codec_.value_or(CODECAPI_AVEncCommonMeanBitRate, uint32_attr(type, MF_MT_AVG_BITRATE, 0));
    config.gop = codec_.value_or(CODECAPI_AVEncMPVGOPSize, uint32_attr(type, MF_MT_MAX_KEYFRAME_SPACING, 0));
    config.inline_parameter_sets = !exposes_header_;
    config.fast = hardware_;
    if (!encoder_.open(config).empty()) return E_FAIL;
    const bool low_latency = uint32_attr(attributes_.get(), MF_LOW_LATENCY, 0) != 0;
    with_record([&](auto& r) {
      r.out_bitrate = uint32_attr(type, MF_MT_AVG_BITRATE, 0);
      r.out_gop = uint32_attr(type, MF_MT_MAX_KEYFRAME_SPACING, 0);
      r.out_profile = uint32_attr(type, MF_MT_MPEG2_PROFILE, 0);
      r.out_frame_size = size;
      r.out_frame_rate = uint64_attr(type, MF_MT_FRAME_RATE);
      r.low_latency = low_latency;
    });
    return S_OK;
  }

  const bool hardware_;
  const std::optional<LUID> adapter_;
  const bool async_;
  const bool events_offered_;
  const bool codec_api_offered_;
  const bool attributes_offered_;
  const bool exposes_header_;
  const bool stream_change_at_start_;

  std::mutex mutex_;  // taken before the locks of the parts below
  Ref<IMFAttributes> attributes_;
  Ref<IMFMediaType> input_type_;
  Ref<IMFMediaType> output_type_;
  Ref<IMFDXGIDeviceManager> manager_;
  bool stream_change_ = false;
  bool owe_have_output_ = false;  // a stream change took the permit of an output
  bool shut_down_ = false;        // IMFShutdown::Shutdown called
  CodecSettings codec_;
  PictureEncoder encoder_;
  OutputQueue outputs_;
  EventQueue events_;
  EncodeWorker worker_;  // last: it uses the parts above
};

class EncoderActivate final : public Attributes<EncoderActivate, IMFActivate> {
 public:
  EncoderActivate(bool hardware, const std::wstring& name, std::optional<LUID> adapter)
      : hardware_(hardware), adapter_(adapter) {
    SetString(MFT_FRIENDLY_NAME_Attribute, name.c_str());
  }
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** out) override {
    if (HRESULT hr = injected("IMFActivate::ActivateObject"); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!created_) created_ = adopt(make_com<H264Transform>(hardware_, adapter_, current_options()));
    return created_->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE ShutdownObject() override {
    if (created_) created_->Shutdown();
    return DetachObject();
  }
  HRESULT STDMETHODCALLTYPE DetachObject() override {
    created_ = {};
    return S_OK;
  }

 private:
  bool hardware_;
  std::optional<LUID> adapter_;
  Ref<H264Transform> created_;  // until shut down or detached
};

}  // namespace

IMFActivate* new_encoder_activate(bool hardware, std::size_t index) {
  if (!hardware) return make_com<EncoderActivate>(false, L"Stand-in Software H.264 Encoder", std::nullopt);
  const auto options = current_options();
  const auto adapters = sim::adapters();
  const auto& encoder = options.hardware_encoders.at(index);
  std::optional<LUID> luid;
  if (encoder.adapter < adapters.size()) luid = adapters[encoder.adapter].luid;
  return make_com<EncoderActivate>(true, encoder.name, luid);
}

}  // namespace winshim::mf

namespace winshim::sim::media {

void queue_event(DWORD type, HRESULT status) {
  std::lock_guard lock(winshim::mf::g_live_mutex);
  for (auto* t : winshim::mf::g_live)
    if (t->offers_events()) t->queue(type, status);
}

void change_output_type() {
  std::lock_guard lock(winshim::mf::g_live_mutex);
  for (auto* t : winshim::mf::g_live) t->change_output_type();
}

}  // namespace winshim::sim::media
