// The inside of the capture thread: set-up, frame loop and teardown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/error.h"
#include "common/video_params.h"
#include "video/win/encoded_frame.h"
#include "video/win/pipeline_flags.h"

namespace torvex::video::win {

// Set-up, frame loop and teardown of one run.
Result<> run_pipeline(const VideoParams& params, std::uint32_t monitor, FrameSender& sender,
                      const PipelineFlags& flags);

// Sleeps until `deadline`, then moves it to now + `interval`.
void pace_frame(std::chrono::steady_clock::time_point& deadline, std::chrono::nanoseconds interval);

// Queues `frame` without waiting. True: go on (queued, or dropped because
// the queue is full, which raises `keyframe`); false: the receiver is gone.
bool send_frame(FrameSender& sender, EncodedFrame frame, std::atomic<bool>& keyframe);

// ---- loop values ----

// 1 s below 2 fps, else 10^9 / fps ns.
std::chrono::nanoseconds frame_interval(std::uint32_t fps);
// 1000 / fps ms (fps below 2 counted as 1), at least 1.
std::uint32_t acquire_wait_ms(std::uint32_t fps);
// fps * idr_interval_secs (saturated), at least fps.
std::uint32_t gop_length(std::uint32_t fps, std::uint32_t idr_interval_secs);

}  // namespace torvex::video::win
