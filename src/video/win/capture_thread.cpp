#include "video/win/capture_thread.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "video/win/pipeline.h"

#if defined(__MINGW32__)
// mingw-w64 10 does not declare it; kernel32 has it from Windows 10 1607.
extern "C" HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);
#endif

namespace torvex::video::win {
namespace {

// Count of running capture threads. Never destroyed: a detached thread may
// end while the process's static objects go.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
  std::list<std::shared_ptr<std::atomic<bool>>> stops;
};

Running& running() {
  static auto* r = new Running;
  return *r;
}

// Counts one thread from before its creation until its body has returned.
class RunningMark {
 public:
  explicit RunningMark(std::shared_ptr<std::atomic<bool>> stop) {
    std::lock_guard lock(running().mutex);
    ++running().count;
    stop_ = running().stops.insert(running().stops.end(), std::move(stop));
  }
  RunningMark(RunningMark&& o) noexcept : stop_(o.stop_), armed_(std::exchange(o.armed_, false)) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() {
    if (!armed_) return;
    std::lock_guard lock(running().mutex);
    running().stops.erase(stop_);
    --running().count;
    running().ended.notify_all();
  }

 private:
  std::list<std::shared_ptr<std::atomic<bool>>>::iterator stop_;
  bool armed_ = true;
};

// The thread's body: the run, its outcome, then the release of the start
// data. Stop reads true and the frame queue is closed once it returns.
void capture_thread_main(FrameSender sender, PipelineFlags flags, VideoParams params, std::uint32_t monitor) {
  auto run = run_pipeline(params, monitor, sender, flags);
  if (!run) TLOG_ERROR(log::target::kVideo, "capture pipeline stopped: {:#}", run.error());
  if (flags.progress) {
    const bool asked = flags.stop->load();
    flags.progress->finish(run ? CaptureOutcome{std::nullopt, asked} : CaptureOutcome{std::move(run.error()), asked});
  }
  flags.release();
  // The only sender: its release closes the frame queue.
  FrameSender last = std::move(sender);
}

}  // namespace

PipelineHandle::PipelineHandle(PipelineFlags f, std::thread t) : flags(std::move(f)), thread(std::move(t)) {}

PipelineHandle::~PipelineHandle() {
  flags.release();
  // Nobody waits for the thread any more: it ends by itself at its next
  // stop check.
  if (thread && thread->joinable()) thread->detach();
  thread.reset();
}

Result<std::thread> start_pipeline(VideoParams params, std::uint32_t monitor, FrameSender sender,
                                   const PipelineFlags& flags) {
  try {
    return std::thread([mark = RunningMark(flags.stop), sender = std::move(sender), flags, params, monitor]() mutable {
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

void stop_capture_threads() {
  std::lock_guard lock(running().mutex);
  for (auto& stop : running().stops) stop->store(true);
}

bool wait_for_capture_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(running().mutex);
  return running().ended.wait_for(lock, timeout, [] { return running().count == 0; });
}

}  // namespace torvex::video::win
