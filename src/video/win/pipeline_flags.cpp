#include "video/win/pipeline_flags.h"

#include <utility>

namespace torvex::video::win {

std::vector<std::function<void()>> CaptureProgress::take_start_watchers() {
  if (started_ || outcome_) return {};
  return std::exchange(start_watchers_, {});
}

void CaptureProgress::mark_started() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    ready = take_start_watchers();
    started_ = true;
  }
  for (auto& w : ready) w();
}

void CaptureProgress::finish(CaptureOutcome outcome) {
  std::vector<EndWatcher> watchers;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    ready = take_start_watchers();
    outcome_ = std::move(outcome);
    watchers = std::exchange(end_watchers_, {});
  }
  for (auto& w : ready) w();
  for (auto& w : watchers) w(*outcome_);
}

void CaptureProgress::on_started_or_end(std::function<void()> watcher) {
  {
    std::lock_guard lock(mutex_);
    if (!started_ && !outcome_) {
      start_watchers_.push_back(std::move(watcher));
      return;
    }
  }
  watcher();
}

void CaptureProgress::on_end(EndWatcher watcher) {
  {
    std::lock_guard lock(mutex_);
    if (!outcome_) {
      end_watchers_.push_back(std::move(watcher));
      return;
    }
  }
  // Set once and never changed afterwards: read without the lock.
  watcher(*outcome_);
}

std::optional<CaptureOutcome> CaptureProgress::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

PipelineFlags PipelineFlags::create(std::uint32_t bitrate_kbps) {
  return PipelineFlags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(true),
                       std::make_shared<std::atomic<std::uint32_t>>(bitrate_kbps), std::make_shared<CaptureProgress>()};
}

void PipelineFlags::release() {
  if (stop) stop->store(true);
  stop.reset();
  keyframe.reset();
  bitrate_kbps.reset();
  progress.reset();
}

}  // namespace torvex::video::win
