// The capture thread of one stream and what it shares with its session.
//
//   auto flags = PipelineFlags::create(params.bitrate_kbps);
//   auto [tx, rx] = torvex::channel<EncodedFrame>(kFrameQueueCapacity);
//   auto thread = start_pipeline(params, monitor, std::move(tx), flags);
//   PipelineHandle handle(flags, std::move(*thread));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "common/error.h"
#include "common/video_params.h"
#include "video/win/encoded_frame.h"
#include "video/win/pipeline_flags.h"

namespace torvex::video::win {

using torvex::VideoParams;

// A session's hold on its capture thread. Releasing it releases its flags
// (stop raised) and detaches a thread that nobody took to wait for.
class PipelineHandle {
 public:
  PipelineHandle(PipelineFlags flags, std::thread thread);
  PipelineHandle(PipelineHandle&&) noexcept = default;
  PipelineHandle& operator=(PipelineHandle&&) = delete;
  ~PipelineHandle();

  PipelineFlags flags;
  // Present until the close path takes it to wait for the thread.
  std::optional<std::thread> thread;
};

// Starts the "torvex-capture" thread. On failure no thread runs and the
// sender is gone.
Result<std::thread> start_pipeline(VideoParams params, std::uint32_t monitor, FrameSender sender,
                                   const PipelineFlags& flags);

// Capture threads started and not yet ended, detached ones included.
std::size_t running_capture_threads();
// Raises the stop flag of every running capture thread.
void stop_capture_threads();
// Waits until no capture thread runs; false when `timeout` passed first.
bool wait_for_capture_threads(std::chrono::milliseconds timeout);

}  // namespace torvex::video::win
