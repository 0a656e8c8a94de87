// The stand-in H.264 encoder transforms: an asynchronous "hardware" one with
// an event generator and a synchronous "software" one, both on libopenh264.
#include <windows.h>
#include <codecapi.h>
#include <combaseapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mftransform.h>
#include <oleauto.h>
#include <strmif.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "mf_attributes.h"
#include "mf_h264_engine.h"
#include "mf_internal.h"

namespace winshim::mf {
namespace {

using sim::media::Transform;

class H264Transform;

// Live transforms, for sim::media::queue_event and change_output_type.
std::mutex g_live_mutex;
std::set<H264Transform*> g_live;

const GUID* const kCodecProperties[] = {
    &CODECAPI_AVLowLatencyMode,         &CODECAPI_AVEncCommonRateControlMode, &CODECAPI_AVEncCommonMeanBitRate,
    &CODECAPI_AVEncMPVGOPSize,          &CODECAPI_AVEncCommonQualityVsSpeed,  &CODECAPI_AVEncNumWorkerThreads,
    &CODECAPI_AVEncVideoForceKeyFrame,
};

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

bool known_property(const GUID* api) {
  for (const GUID* p : kCodecProperties)
    if (*p == *api) return true;
  return false;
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

struct PendingOutput {
  EngineOutput frame;
  LONGLONG time = 0;
  LONGLONG duration = 0;
};

struct Picture {
  std::vector<std::uint8_t> bytes;  // NV12: luma rows then chroma rows
  size_t pitch = 0;
  size_t rows = 0;
  LONGLONG time = 0;
  LONGLONG duration = 0;
};

// An input of the asynchronous transform: the sample stays held (in use)
// until its picture is encoded; `given` is the picture it held when given.
struct Job {
  IMFSample* sample = nullptr;
  Picture given;

  Job(IMFSample* s, Picture p) : sample(s), given(std::move(p)) { sample->AddRef(); }
  Job(Job&& o) noexcept : sample(std::exchange(o.sample, nullptr)), given(std::move(o.given)) {}
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (sample) sample->Release();
  }
};

// Calls `use` with the bytes of the sample's first buffer (a surface
// buffer's texture as it is now, `size` bytes of it, as read when the
// sample was given); false when they cannot be read.
template <class F>
bool with_picture_bytes(IMFSample* sample, F&& use) {
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(sample->GetBufferByIndex(0, &buffer))) return false;
  bool ok = false;
  IMF2DBuffer* two_d = nullptr;
  if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMF2DBuffer), reinterpret_cast<void**>(&two_d)))) {
    BYTE* data = nullptr;
    LONG pitch = 0;
    // The given picture was read from the same buffer: `size` bytes are there.
    if (SUCCEEDED(two_d->Lock2D(&data, &pitch))) {
      use(data);
      two_d->Unlock2D();
      ok = true;
    }
    two_d->Release();
  }
  buffer->Release();
  return ok;
}

// Reads the NV12 picture of the sample's first buffer.
HRESULT read_picture(IMFSample* sample, UINT32 width, UINT32 height, Picture* out) {
  IMFMediaBuffer* buffer = nullptr;
  if (HRESULT hr = sample->GetBufferByIndex(0, &buffer); FAILED(hr)) return hr;
  HRESULT result = S_OK;
  IMF2DBuffer* two_d = nullptr;
  BYTE* data = nullptr;
  if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMF2DBuffer), reinterpret_cast<void**>(&two_d)))) {
    LONG pitch = 0;
    DWORD contiguous = 0;
    result = two_d->GetContiguousLength(&contiguous);
    if (SUCCEEDED(result)) result = two_d->Lock2D(&data, &pitch);
    if (SUCCEEDED(result)) {
      out->pitch = static_cast<size_t>(pitch);
      out->rows = pitch > 0 ? contiguous * 2 / (3 * out->pitch) : 0;
      if (out->pitch < width || out->rows < height) {
        result = MF_E_INVALIDMEDIATYPE;
      } else {
        out->bytes.assign(data, data + out->pitch * out->rows * 3 / 2);
      }
      two_d->Unlock2D();
    }
    two_d->Release();
  } else {
    DWORD length = 0;
    result = buffer->Lock(&data, nullptr, &length);
    if (SUCCEEDED(result)) {
      out->pitch = width + (width & 1);
      out->rows = height + (height & 1);
      if (length < out->pitch * out->rows * 3 / 2) {
        result = MF_E_BUFFERTOOSMALL;
      } else {
        out->bytes.assign(data, data + out->pitch * out->rows * 3 / 2);
      }
      buffer->Unlock();
    }
  }
  buffer->Release();
  if (FAILED(result)) return result;
  if (FAILED(sample->GetSampleTime(&out->time))) out->time = 0;
  if (FAILED(sample->GetSampleDuration(&out->duration))) out->duration = 0;
  return S_OK;
}

class H264Transform final
    : public ComObject<H264Transform, IMFTransform, IMFMediaEventGenerator, ICodecAPI, IMFShutdown> {
 public:
  H264Transform(bool hardware, const sim::media::Options& options)
      : hardware_(hardware),
        async_(hardware ? options.hardware == Transform::Async : options.software == Transform::Async),
        events_offered_(async_ && options.event_generator),
        codec_api_offered_(options.codec_api),
        attributes_offered_(options.attributes),
        exposes_header_(hardware && options.sequence_header),
        inputs_ahead_(std::max(options.async_inputs, 1)),
        hold_inputs_(options.async_hold) {
    attributes_ = async_ ? new_attributes_with(MF_TRANSFORM_ASYNC, 1) : new_attributes();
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
    stop_worker();
    jobs_.clear();
    if (attributes_) attributes_->Release();
    if (input_type_) input_type_->Release();
    if (output_type_) output_type_->Release();
    if (manager_) manager_->Release();
    // An asynchronous transform released without a shutdown stays counted.
    if (!leaked) with_record([](auto& r) { --r.live_transforms; });
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out && ((riid == __uuidof(IMFMediaEventGenerator) && !events_offered_) ||
                (riid == __uuidof(ICodecAPI) && !codec_api_offered_) ||
                (riid == __uuidof(IMFShutdown) && !async_))) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return ComObject::QueryInterface(riid, out);
  }

  // Queues an event for GetEvent (also used by the test control). MEError
  // stops the transform.
  void queue(MediaEventType type, HRESULT status) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({type, status});
      if (type == MEError) failed_ = FAILED(status) ? status : E_FAIL;
    }
    cv_.notify_all();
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
    stop_worker();
    std::lock_guard lock(mutex_);
    jobs_.clear();
    pending_.clear();
    events_.clear();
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
    *out = attributes_offered_ ? attributes_ : nullptr;
    if (*out) (*out)->AddRef();
    return attributes_offered_ ? S_OK : E_NOTIMPL;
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
    if (engine_.is_open()) {
      // While streaming only the type offered after a stream change.
      if (!stream_change_ || size != uint64_attr(output_type_, MF_MT_FRAME_SIZE)) return MF_E_INVALIDMEDIATYPE;
      stream_change_ = false;
      with_record([](auto& r) { ++r.output_type_changes; });
    }
    if (output_type_) output_type_->Release();
    output_type_ = copy_type(type);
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
    if (!guid_is(type, MF_MT_MAJOR_TYPE, MFMediaType_Video) || !guid_is(type, MF_MT_SUBTYPE, MFVideoFormat_NV12) ||
        uint64_attr(type, MF_MT_FRAME_SIZE) != uint64_attr(output_type_, MF_MT_FRAME_SIZE))
      return MF_E_INVALIDMEDIATYPE;
    if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;
    if (input_type_) input_type_->Release();
    input_type_ = copy_type(type);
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
    std::lock_guard lock(mutex_);
    *flags = pending_.empty() ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard lock(mutex_);
    *flags = pending_.empty() ? 0 : MFT_OUTPUT_STATUS_SAMPLE_READY;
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
        std::unique_lock lock(mutex_);
        if (HRESULT hr = open_engine(); FAILED(hr)) return hr;
        end_of_stream_ = false;
        if (events_offered_ && !worker_.joinable()) worker_ = std::thread([this] { work(); });
        if (events_offered_)
          while (input_requests_ + static_cast<int>(jobs_.size()) < inputs_ahead_) request_input();
        return S_OK;
      }
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM: {
        std::lock_guard lock(mutex_);
        end_of_stream_ = true;
        return S_OK;
      }
      case MFT_MESSAGE_COMMAND_DRAIN: {
        std::lock_guard lock(mutex_);
        draining_ = true;
        cv_.notify_all();
        return S_OK;
      }
      case MFT_MESSAGE_COMMAND_FLUSH: {
        std::lock_guard lock(mutex_);
        pending_.clear();
        jobs_.clear();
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
    std::unique_lock lock(mutex_);
    if (!input_type_ || !output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (HRESULT hr = open_engine(); FAILED(hr)) return hr;
    if (events_offered_) {
      if (input_requests_ == 0) return MF_E_NOTACCEPTING;
    } else if (!pending_.empty()) {
      return MF_E_NOTACCEPTING;
    }
    Picture picture;
    if (HRESULT hr = read_picture(sample, engine_.config().width, engine_.config().height, &picture); FAILED(hr))
      return hr;
    with_record([&](auto& r) {
      ++r.inputs;
      r.input_times.push_back(picture.time);
      r.input_durations.push_back(picture.duration);
    });
    if (events_offered_) {
      --input_requests_;
      jobs_.emplace_back(sample, std::move(picture));
      cv_.notify_all();
      return S_OK;
    }
    const bool forced = std::exchange(force_keyframe_, false);
    if (auto out = encode(picture, forced)) pending_.push_back(std::move(*out));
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
    if (stream_change_) {
      buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      *status = 0;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    if (pending_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    PendingOutput& out = pending_.front();
    if (async_) {
      buffers[0].pSample = new_output_sample(out.frame.data.data(), static_cast<DWORD>(out.frame.data.size()),
                                             out.time, out.duration, out.frame.keyframe);
    } else if (HRESULT hr = fill_caller_sample(buffers[0].pSample, out); FAILED(hr)) {
      return hr;
    }
    pending_.pop_front();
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
    *out = nullptr;
    std::unique_lock lock(mutex_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if ((flags & MF_EVENT_FLAG_NO_WAIT) && events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    cv_.wait(lock, [&] { return !events_.empty() || stopping_; });
    if (events_.empty()) return MF_E_SHUTDOWN;
    auto [type, event_status] = events_.front();
    events_.pop_front();
    *out = new_media_event(type, event_status);
    return S_OK;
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
    return known_property(api) ? S_OK : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* api) override { return IsSupported(api); }
  HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* value) override {
    if (!api || !value) return E_POINTER;
    std::lock_guard lock(mutex_);
    for (auto& [key, v] : codec_values_)
      if (key == *api) {
        VariantInit(value);
        value->vt = VT_UI4;
        value->ulVal = v;
        return S_OK;
      }
    return known_property(api) ? S_FALSE : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) override {
    if (HRESULT hr = injected("ICodecAPI::SetValue"); FAILED(hr)) return hr;
    if (!api || !value) return E_POINTER;
    if (!known_property(api)) return E_NOTIMPL;
    if (value->vt != VT_UI4) return E_INVALIDARG;
    const UINT32 v = value->ulVal;
    std::lock_guard lock(mutex_);
    if (*api == CODECAPI_AVEncCommonRateControlMode && v > eAVEncCommonRateControlMode_Quality) return E_INVALIDARG;
    if (*api == CODECAPI_AVEncCommonQualityVsSpeed && v > 100) return E_INVALIDARG;
    if (*api == CODECAPI_AVEncVideoForceKeyFrame) {
      if (v) force_keyframe_ = true;
    } else {
      bool replaced = false;
      for (auto& [key, old] : codec_values_)
        if (key == *api) {
          old = v;
          replaced = true;
        }
      if (!replaced) codec_values_.emplace_back(*api, v);
      if (*api == CODECAPI_AVEncCommonMeanBitRate) {
        std::lock_guard engine_lock(engine_mutex_);
        engine_.set_bitrate(v);
      }
    }
    with_record([&](auto& r) { r.codec_values.push_back({*api, v}); });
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
    return uint32_attr(attributes_, MF_TRANSFORM_ASYNC_UNLOCK, 0) ? S_OK : MF_E_TRANSFORM_ASYNC_LOCKED;
  }
  HRESULT check_usable() {
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return MF_E_SHUTDOWN;
    }
    return check_unlocked();
  }

  void stop_worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

  // Room for the largest access unit: an uncompressed picture, at least 64 KiB.
  DWORD output_buffer_size() const {
    const UINT64 size = uint64_attr(output_type_, MF_MT_FRAME_SIZE);
    const UINT64 w = size >> 32, h = size & 0xffffffffu;
    return static_cast<DWORD>(std::min<UINT64>(std::max<UINT64>(w * h * 3 / 2, 65536), 0x7fffffff));
  }

  // Writes an output into a sample of the caller's.
  static HRESULT fill_caller_sample(IMFSample* sample, const PendingOutput& out) {
    IMFMediaBuffer* buffer = nullptr;
    if (FAILED(sample->GetBufferByIndex(0, &buffer)) || !buffer) return E_INVALIDARG;
    HRESULT hr = write_buffer(buffer, out.frame.data.data(), static_cast<DWORD>(out.frame.data.size()));
    buffer->Release();
    if (FAILED(hr)) return hr;
    sample->SetSampleTime(out.time);
    sample->SetSampleDuration(out.duration);
    sample->SetUINT32(MFSampleExtension_CleanPoint, out.frame.keyframe ? 1 : 0);
    return S_OK;
  }

  HRESULT current_type(DWORD stream, IMFMediaType** out, bool output) {
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!out) return E_POINTER;
    std::lock_guard lock(mutex_);
    IMFMediaType* type = output ? output_type_ : input_type_;
    if (!type) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *out = copy_type(type);
    if (output && exposes_header_ && engine_.is_open() && !engine_.parameter_sets().empty())
      (*out)->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, engine_.parameter_sets().data(),
                      static_cast<UINT32>(engine_.parameter_sets().size()));
    return S_OK;
  }

  HRESULT set_manager(IUnknown* unknown) {
    IMFDXGIDeviceManager* manager = nullptr;
    if (unknown &&
        FAILED(unknown->QueryInterface(__uuidof(IMFDXGIDeviceManager), reinterpret_cast<void**>(&manager))))
      return MF_E_UNSUPPORTED_D3D_TYPE;
    std::lock_guard lock(mutex_);
    if (manager_) manager_->Release();
    manager_ = manager;
    return S_OK;
  }

  UINT32 codec_value(REFGUID api, UINT32 fallback) const {
    for (auto& [key, v] : codec_values_)
      if (key == api) return v;
    return fallback;
  }

  // Called with mutex_ held.
  HRESULT open_engine() {
    if (engine_.is_open()) return S_OK;
    if (!output_type_ || !input_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    EngineConfig config;
    UINT64 size = uint64_attr(output_type_, MF_MT_FRAME_SIZE);
    config.width = static_cast<UINT32>(size >> 32);
    config.height = static_cast<UINT32>(size);
    config.fps = static_cast<UINT32>(uint64_attr(output_type_, MF_MT_FRAME_RATE) >> 32);
    config.bitrate_bps = codec_value(CODECAPI_AVEncCommonMeanBitRate, uint32_attr(output_type_, MF_MT_AVG_BITRATE, 0));
    config.gop = codec_value(CODECAPI_AVEncMPVGOPSize, uint32_attr(output_type_, MF_MT_MAX_KEYFRAME_SPACING, 0));
    config.inline_parameter_sets = !exposes_header_;
    config.fast = hardware_;
    if (!engine_.open(config).empty()) return E_FAIL;
    const bool low_latency = uint32_attr(attributes_, MF_LOW_LATENCY, 0) != 0;
    with_record([&](auto& r) {
      r.out_bitrate = uint32_attr(output_type_, MF_MT_AVG_BITRATE, 0);
      r.out_gop = uint32_attr(output_type_, MF_MT_MAX_KEYFRAME_SPACING, 0);
      r.out_profile = uint32_attr(output_type_, MF_MT_MPEG2_PROFILE, 0);
      r.out_frame_size = size;
      r.out_frame_rate = uint64_attr(output_type_, MF_MT_FRAME_RATE);
      r.low_latency = low_latency;
    });
    return S_OK;
  }

  // Encodes one picture (on the engine's own lock).
  std::optional<PendingOutput> encode(const Picture& picture, bool forced) {
    std::lock_guard engine_lock(engine_mutex_);
    if (forced) engine_.force_keyframe();
    const std::uint8_t* luma = picture.bytes.data();
    const std::uint8_t* chroma = luma + picture.pitch * picture.rows;
    std::string error;
    auto out = engine_.encode(luma, picture.pitch, chroma, picture.pitch, picture.time / 10000, &error);
    if (!out) return std::nullopt;
    if (forced && out->keyframe) with_record([](auto& r) { ++r.forced_keyframes; });
    return PendingOutput{std::move(*out), picture.time, picture.duration};
  }

  // Encodes a held input from its texture as it is now, noting a texture
  // rewritten since the input was given.
  std::optional<PendingOutput> encode_job(Job& job, bool forced) {
    Picture& picture = job.given;
    const size_t size = picture.bytes.size();
    bool rewritten = false;
    with_picture_bytes(job.sample, [&](const BYTE* now) {
      if (std::memcmp(now, picture.bytes.data(), size) != 0) {
        rewritten = true;
        std::memcpy(picture.bytes.data(), now, size);
      }
    });
    if (rewritten) with_record([](auto& r) { ++r.rewritten_inputs; });
    return encode(picture, forced);
  }

  void request_input() {
    ++input_requests_;
    events_.push_back({METransformNeedInput, S_OK});
    cv_.notify_all();
  }

  bool ready_to_encode() const {
    if (jobs_.empty() || FAILED(failed_)) return false;
    return !hold_inputs_ || draining_ || static_cast<int>(jobs_.size()) >= inputs_ahead_;
  }

  // The asynchronous transform's own thread; encodes outside mutex_.
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || ready_to_encode() || (draining_ && jobs_.empty()); });
      if (stopping_) return;
      if (ready_to_encode()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        const bool forced = std::exchange(force_keyframe_, false);
        lock.unlock();
        auto out = encode_job(job, forced);
        lock.lock();
        if (stopping_) return;
        if (out) {
          pending_.push_back(std::move(*out));
          events_.push_back({METransformHaveOutput, S_OK});
        }
        if (!end_of_stream_ && SUCCEEDED(failed_)) request_input();
        cv_.notify_all();
        continue;
      }
      if (draining_) {
        draining_ = false;
        events_.push_back({METransformDrainComplete, S_OK});
        cv_.notify_all();
      }
    }
  }

  const bool hardware_;
  const bool async_;
  const bool events_offered_;
  const bool codec_api_offered_;
  const bool attributes_offered_;
  const bool exposes_header_;
  const int inputs_ahead_;
  const bool hold_inputs_;

  std::mutex mutex_;
  std::condition_variable cv_;
  IMFAttributes* attributes_ = nullptr;
  IMFMediaType* input_type_ = nullptr;
  IMFMediaType* output_type_ = nullptr;
  IMFDXGIDeviceManager* manager_ = nullptr;
  std::vector<std::pair<GUID, UINT32>> codec_values_;
  bool force_keyframe_ = false;
  std::mutex engine_mutex_;  // taken after mutex_ when both are held
  H264Engine engine_;
  std::deque<PendingOutput> pending_;
  std::deque<Job> jobs_;
  std::deque<std::pair<MediaEventType, HRESULT>> events_;
  int input_requests_ = 0;
  HRESULT failed_ = S_OK;  // after MEError
  bool stream_change_ = false;
  bool end_of_stream_ = false;
  bool draining_ = false;
  bool shut_down_ = false;  // IMFShutdown::Shutdown called
  bool stopping_ = false;   // the worker is told to end
  std::thread worker_;
};

class EncoderActivate final : public Attributes<EncoderActivate, IMFActivate> {
 public:
  explicit EncoderActivate(bool hardware) : hardware_(hardware) {}
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** out) override {
    if (HRESULT hr = injected("IMFActivate::ActivateObject"); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!created_) created_ = make_com<H264Transform>(hardware_, current_options());
    return created_->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE ShutdownObject() override {
    if (created_) created_->Shutdown();
    return DetachObject();
  }
  HRESULT STDMETHODCALLTYPE DetachObject() override {
    if (created_) std::exchange(created_, nullptr)->Release();
    return S_OK;
  }
  ~EncoderActivate() override { DetachObject(); }

 private:
  bool hardware_;
  H264Transform* created_ = nullptr;  // until shut down or detached
};

}  // namespace

IMFActivate* new_encoder_activate(bool hardware) { return make_com<EncoderActivate>(hardware); }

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
