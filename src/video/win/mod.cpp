#include "video/win/mod.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "video/win/pipeline.h"

namespace torvex::video::win {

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
    return std::thread([sender = std::move(sender), flags, params, monitor]() mutable {
      pthread_setname_np(pthread_self(), "torvex-capture");
      capture_thread_main(std::move(sender), std::move(flags), params, monitor);
    });
  } catch (const std::system_error& e) {
    // The start data went with the callable: no thread, no sender.
    return fail(e.code().message());
  }
}

}  // namespace torvex::video::win
