#include "video/win/pipeline.h"

#include <windows.h>
#include <avrt.h>
#include <codecapi.h>
#include <combaseapi.h>
#include <mfapi.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/hresult.h"
#include "common/log.h"
#include "host/dpi.h"
#include "video/win/capture.h"
#include "video/win/convert.h"
#include "video/win/device.h"
#include "video/win/encoder.h"
#include "video/win/overlay.h"
#include "video/win/pacing.h"

namespace torvex::video::win {
namespace {

constexpr std::string_view kTarget = log::target::kVideo;

using Clock = std::chrono::steady_clock;

// COM (multithreaded) and Media Foundation (lite) for the thread's life.
class MediaGuard {
 public:
  static Result<MediaGuard> start() {
    if (HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr))
      return fail(hr_error("CoInitializeEx", hr));
    if (HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_LITE); FAILED(hr)) {
      CoUninitialize();
      return fail(hr_error("MFStartup", hr));
    }
    return MediaGuard();
  }
  MediaGuard(MediaGuard&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  MediaGuard& operator=(MediaGuard&&) = delete;
  // Media Foundation is shut down (a failure changes nothing) before COM.
  ~MediaGuard() {
    if (!active_) return;
    (void)MFShutdown();
    CoUninitialize();
  }

 private:
  MediaGuard() = default;
  bool active_ = true;
};

// The thread's registration with the multimedia class scheduler, reverted
// when the run ends.
class MmcssTask {
 public:
  MmcssTask() = default;
  MmcssTask(const MmcssTask&) = delete;
  MmcssTask& operator=(const MmcssTask&) = delete;
  ~MmcssTask() { revert(); }

  void register_thread() {
    DWORD task_index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(L"Games", &task_index);
    if (!task || task == INVALID_HANDLE_VALUE) {
      TLOG_DEBUG(kTarget, "MMCSS unavailable: {}", hresult_error(HRESULT_FROM_WIN32(GetLastError())));
      return;
    }
    task_ = task;
    TLOG_DEBUG(kTarget, "MMCSS 'Games' characteristics applied");
  }

  void revert() {
    if (task_) (void)AvRevertMmThreadCharacteristics(std::exchange(task_, nullptr));
  }

 private:
  HANDLE task_ = nullptr;
};

// Everything one run holds, released in the order of a run's end.
struct Run {
  std::optional<MediaGuard> guard;
  MmcssTask mmcss;
  DevicePair devices;
  std::unique_ptr<DesktopCapturer> capturer;
  std::optional<Nv12Converter> converter;
  std::unique_ptr<CursorOverlay> overlay;
  std::optional<encoder::H264Encoder> encoder;
  ComPtr<ID3D11Texture2D> last_frame;

  Run() = default;
  Run(const Run&) = delete;
  ~Run() {
    last_frame.reset();
    encoder.reset();
    overlay.reset();
    converter.reset();
    capturer.reset();
    devices.device.reset();
    devices.context.reset();
    mmcss.revert();
    guard.reset();
  }
};

enum class LoopEnd { Normal, QueueGone };

// A failure on a removed device (a driver update, a TDR) is named by the
// removal's reason (ID3D11Device::GetDeviceRemovedReason), whichever call
// met it first.
Error naming_device_removal(ID3D11Device* device, Error error) {
  auto present = device_present(device);
  if (present) return error;
  TLOG_DEBUG(kTarget, "failure after the device's removal: {:#}", error);
  return std::move(present.error());
}

// The name of an encoder event in error messages.
std::string event_name(MediaEventType type) {
  switch (type) {
    case MEError: return "MEError";
    case METransformNeedInput: return "METransformNeedInput";
    case METransformHaveOutput: return "METransformHaveOutput";
    case METransformDrainComplete: return "METransformDrainComplete";
    default: return fmt::format("media event {}", type);
  }
}

struct Loop {
  Run& run;
  FrameSender& sender;
  const PipelineFlags& flags;
  std::uint32_t wait_ms;
  std::chrono::nanoseconds interval;
  Clock::time_point start;
  Clock::time_point deadline;

  Result<std::optional<ComPtr<ID3D11Texture2D>>> next() {
    return run.capturer->next_frame(*run.converter, run.overlay.get(), run.last_frame, wait_ms, *flags.stop,
                                    *flags.keyframe);
  }

  Result<> feed(ComPtr<ID3D11Texture2D> texture) {
    encoder::H264Encoder& enc = *run.encoder;
    pace_frame(deadline, interval);
    // Taken after the pacing wait, so that a request made during it forces
    // this picture; several requests since the last picture force one.
    if (flags.keyframe->exchange(false) && enc.codec_api())
      encoder::set_codec_knob(enc.codec_api(), CODECAPI_AVEncVideoForceKeyFrame, 1);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    auto fed = encoder::feed_encoder(enc, texture.get(), elapsed);
    texture.reset();
    return fed;
  }

  Result<LoopEnd> event_mode(IMFMediaEventGenerator* events) {
    while (!flags.stop->load()) {
      ComPtr<IMFMediaEvent> event;
      HRESULT hr = events->GetEvent(0, event.put());
      if (auto r = hr_check("IMFMediaEventGenerator::GetEvent", hr, event.get()); !r) return fail(std::move(r.error()));
      MediaEventType type = 0;
      hr = event->GetType(&type);
      if (FAILED(hr)) return fail(hr_error("IMFMediaEvent::GetType", hr));
      HRESULT status = S_OK;
      hr = event->GetStatus(&status);
      event.reset();
      if (FAILED(hr)) return fail(hr_error("IMFMediaEvent::GetStatus", hr));
      // A failed encoder sends nothing more: end the stream with its error.
      if (type == MEError || FAILED(status))
        return fail(hr_error(fmt::format("encoder event {}", event_name(type)), FAILED(status) ? status : E_FAIL));
      switch (type) {
        case METransformNeedInput: {
          auto texture = next();
          if (!texture) return fail(std::move(texture.error()));
          if (*texture)
            if (auto fed = feed(std::move(**texture)); !fed) return fail(std::move(fed.error()));
          break;
        }
        case METransformHaveOutput: {
          auto frame = encoder::drain_encoder(*run.encoder);
          if (!frame) return fail(std::move(frame.error()));
          if (*frame && !send_frame(sender, std::move(**frame), *flags.keyframe)) return LoopEnd::Normal;
          break;
        }
        case METransformDrainComplete: return LoopEnd::Normal;
        default: break;
      }
    }
    return LoopEnd::Normal;
  }

  Result<LoopEnd> direct_mode() {
    while (!flags.stop->load()) {
      auto texture = next();
      if (!texture) return fail(std::move(texture.error()));
      if (*texture)
        if (auto fed = feed(std::move(**texture)); !fed) return fail(std::move(fed.error()));
      while (true) {
        auto frame = encoder::drain_encoder(*run.encoder);
        if (!frame) return fail(std::move(frame.error()));
        if (!*frame) break;
        if (!send_frame(sender, std::move(**frame), *flags.keyframe)) return LoopEnd::QueueGone;
      }
    }
    return LoopEnd::Normal;
  }
};

}  // namespace

Result<> run_pipeline(const VideoParams& params, std::uint32_t monitor, FrameSender& sender,
                      const PipelineFlags& flags) {
  Run run;
  auto guard = MediaGuard::start();
  if (!guard) return fail(std::move(guard.error()));
  run.guard.emplace(std::move(*guard));

  run.mmcss.register_thread();
  host::set_dpi_awareness_once();

  auto devices = create_d3d_device();
  if (!devices) return fail(std::move(devices.error()));
  run.devices = std::move(*devices);
  auto adapter = device_adapter(run.devices.device.get());
  if (!adapter) return fail(std::move(adapter.error()));

  auto capturer = DesktopCapturer::create(run.devices, monitor, std::move(*adapter));
  if (!capturer) return fail(std::move(capturer.error()));
  run.capturer = std::move(capturer->capturer);

  auto converter = Nv12Converter::create(run.devices, capturer->desktop, params.width, params.height, params.fps,
                                         capturer->rotation);
  if (!converter) return fail(std::move(converter.error()));
  run.converter.emplace(std::move(*converter));

  if (auto overlay = CursorOverlay::create(run.devices)) {
    run.overlay = std::move(*overlay);
  } else {
    TLOG_WARN(kTarget, "cursor overlay unavailable, streaming without a pointer: {:#}", overlay.error());
  }

  const std::uint32_t gop = gop_length(params.fps, params.idr_interval_secs);
  const std::uint32_t bitrate = flags.bitrate_kbps->load();
  // The encoder's media types have the NV12 textures' size.
  const Size stream = run.converter->output();
  auto enc =
      encoder::H264Encoder::create(run.devices.device.get(), stream.width, stream.height, params.fps, bitrate, gop);
  if (!enc) return fail(std::move(enc.error()));
  run.encoder.emplace(std::move(*enc));
  // No NV12 texture is rewritten while the encoder may still read it.
  run.converter->set_in_use([&encoder = *run.encoder](ID3D11Texture2D* t) { return encoder.holds(t); });

  if (flags.progress) flags.progress->mark_started();
  Loop loop{run, sender, flags, acquire_wait_ms(params.fps), frame_interval(params.fps), Clock::now(), Clock::now()};
  IMFMediaEventGenerator* events = run.encoder->events();
  auto end = events ? loop.event_mode(events) : loop.direct_mode();
  if (!end) return fail(naming_device_removal(run.devices.device.get(), std::move(end.error())));
  if (*end == LoopEnd::Normal) TLOG_INFO(kTarget, "capture pipeline exiting");
  return {};
}

void pace_frame(std::chrono::steady_clock::time_point& deadline, std::chrono::nanoseconds interval) {
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) pace_sleep(deadline - now);
  // A late frame is not made up for: the next deadline counts from now.
  deadline = std::chrono::steady_clock::now() + interval;
}

bool send_frame(FrameSender& sender, EncodedFrame frame, std::atomic<bool>& keyframe) {
  const std::size_t bytes = frame.data ? frame.data->size() : 0;
  switch (sender.try_send(std::move(frame))) {
    case TrySend::Ok: return true;
    case TrySend::Full:
      TLOG_DEBUG(kTarget, "dropping {} byte frame: send queue full", bytes);
      // The frames after it refer to it: the next one must be a keyframe.
      keyframe.store(true);
      return true;
    case TrySend::Closed: return false;
  }
  return false;
}

std::chrono::nanoseconds frame_interval(std::uint32_t fps) { return encoder::frame_duration(fps); }

std::uint32_t acquire_wait_ms(std::uint32_t fps) {
  const std::uint32_t f = fps >= 2 ? fps : 1;
  return std::max<std::uint32_t>(1000 / f, 1);
}

std::uint32_t gop_length(std::uint32_t fps, std::uint32_t idr_interval_secs) {
  const std::uint64_t product = std::uint64_t{fps} * idr_interval_secs;
  const auto gop =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
  return std::max(gop, fps);
}

}  // namespace torvex::video::win
