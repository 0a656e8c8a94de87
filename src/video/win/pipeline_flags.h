// What a session and its capture thread share: the control flags and the
// progress of the thread's run (set-up done, how the run ended).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"

namespace torvex::video::win {

// How a capture thread's run ended.
struct CaptureOutcome {
  std::optional<Error> error;  // none on a normal end
  bool asked = false;          // stop was raised before the run ended
};

// Set by the capture thread when its set-up is done (frames follow) and once
// its run is over, before its frame queue closes. Watchers run then, on that
// thread, or at once when added afterwards.
class CaptureProgress {
 public:
  using EndWatcher = std::function<void(const CaptureOutcome&)>;

  void mark_started();
  void finish(CaptureOutcome outcome);
  void on_end(EndWatcher watcher);
  // Runs once the set-up is done or the run is over, whichever comes first.
  void on_started_or_end(std::function<void()> watcher);
  // Present once the run is over.
  std::optional<CaptureOutcome> outcome() const;

 private:
  std::vector<std::function<void()>> take_start_watchers();

  mutable std::mutex mutex_;
  bool started_ = false;
  std::optional<CaptureOutcome> outcome_;
  std::vector<EndWatcher> end_watchers_;
  std::vector<std::function<void()>> start_watchers_;
};

// Control values shared by a session and its capture thread; each one is
// reference-counted on its own.
struct PipelineFlags {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> keyframe;
  std::shared_ptr<std::atomic<std::uint32_t>> bitrate_kbps;
  std::shared_ptr<CaptureProgress> progress;

  // stop false, keyframe true (the first frame is a keyframe).
  static PipelineFlags create(std::uint32_t bitrate_kbps);

  // Raises stop, then gives up this holder's references to all four values.
  void release();
};

}  // namespace torvex::video::win
