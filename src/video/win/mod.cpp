#include "video/win/mod.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "video/win/encoder.h"
#include "video/win/pacing.h"
#include "video/win/pipeline.h"

namespace torvex::video::win {
namespace {

constexpr std::string_view kTarget = log::target::kVideo;

// Count of running capture threads. Never destroyed: a detached thread may
// end while the process's static objects go.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

Running& running() {
  static auto* r = new Running;
  return *r;
}

// Counts one thread from before its creation until its body has returned.
class RunningMark {
 public:
  RunningMark() {
    std::lock_guard lock(running().mutex);
    ++running().count;
  }
  RunningMark(RunningMark&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() {
    if (!armed_) return;
    std::lock_guard lock(running().mutex);
    --running().count;
    running().ended.notify_all();
  }

 private:
  bool armed_ = true;
};

}  // namespace


PipelineFlags PipelineFlags::create(std::uint32_t bitrate_kbps) {
  return PipelineFlags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(true),
                       std::make_shared<std::atomic<std::uint32_t>>(bitrate_kbps)};
}

PipelineHandle::PipelineHandle(PipelineFlags f, std::thread t) : flags(std::move(f)), thread(std::move(t)) {}

// pipeline_handle_drop
PipelineHandle::~PipelineHandle() {
  if (flags.stop) flags.stop->store(true);
  flags.stop.reset();
  flags.keyframe.reset();
  flags.bitrate_kbps.reset();
  // Nobody waits for the thread any more: it ends by itself at its next
  // stop check.
  if (thread && thread->joinable()) thread->detach();
  thread.reset();
}

Result<std::thread> start_pipeline(VideoParams params, std::uint32_t monitor, FrameSender sender,
                                   const PipelineFlags& flags) {
  try {
    return std::thread([mark = RunningMark(), sender = std::move(sender), flags, params, monitor]() mutable {
      SetThreadDescription(GetCurrentThread(), L"torvex-capture");
      capture_thread_main(std::move(sender), std::move(flags), params, monitor);
    });
  } catch (const std::system_error& e) {
    // The start data went with the callable: no thread, no sender.
    return fail(e.code().message());
  }
}

std::size_t running_capture_threads() {
  std::lock_guard lock(running().mutex);
  return running().count;
}

bool wait_for_capture_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(running().mutex);
  return running().ended.wait_for(lock, timeout, [] { return running().count == 0; });
}

std::chrono::nanoseconds frame_interval(std::uint32_t fps) { return encoder::frame_duration(fps); }

std::uint32_t acquire_wait_ms(std::uint32_t fps) {
  const std::uint32_t f = fps >= 2 ? fps : 1;
  return std::max<std::uint32_t>(1000 / f, 1);
}

std::uint32_t gop_length(std::uint32_t fps, std::uint32_t idr_interval_secs) {
  const std::uint64_t product = std::uint64_t{fps} * idr_interval_secs;
  const auto gop = static_cast<std::uint32_t>(std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
  return std::max(gop, fps);
}

void pace_frame(std::chrono::steady_clock::time_point& deadline, std::chrono::nanoseconds interval) {
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) pace_sleep(deadline - now);
  // A late frame is not made up for: the next deadline counts from now.
  deadline = std::chrono::steady_clock::now() + interval;
}

bool send_frame(FrameSender& sender, EncodedFrame frame) {
  const std::size_t bytes = frame.data ? frame.data->size() : 0;
  switch (sender.try_send(std::move(frame))) {
    case TrySend::Ok: return true;
    case TrySend::Full:
      TLOG_DEBUG(kTarget, "dropping {} byte frame: send queue full", bytes);
      return true;
    case TrySend::Closed: return false;
  }
  return false;
}

}  // namespace torvex::video::win
