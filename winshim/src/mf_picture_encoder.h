// The encoder behind the stand-in transforms: pictures in, access units out.
#pragma once

#include <windows.h>
#include <mferror.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "mf_h264_engine.h"
#include "mf_picture.h"

namespace winshim::mf {

struct PendingOutput {
  EngineOutput frame;
  LONGLONG time = 0;
  LONGLONG duration = 0;
};

// The H.264 engine with its own lock for encoding. open, is_open, config and
// parameter_sets are for the transform, under its own lock: the engine is
// opened once, before the first picture.
class PictureEncoder {
 public:
  std::string open(const EngineConfig& config) {
    std::lock_guard lock(mutex_);
    return engine_.open(config);
  }
  bool is_open() const { return engine_.is_open(); }
  const EngineConfig& config() const { return engine_.config(); }
  const std::vector<std::uint8_t>& parameter_sets() const { return engine_.parameter_sets(); }

  void set_bitrate(UINT32 bps) {
    std::lock_guard lock(mutex_);
    engine_.set_bitrate(bps);
  }

  // Encodes one picture, as a keyframe when `forced`; nothing when the engine
  // skipped it.
  std::optional<PendingOutput> encode(const Picture& picture, bool forced);

 private:
  std::mutex mutex_;
  H264Engine engine_;
};

// The outputs waiting for IMFTransform::ProcessOutput, oldest first.
class OutputQueue {
 public:
  void push(PendingOutput out) {
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(out));
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return outputs_.empty();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    outputs_.clear();
  }
  // Hands the oldest output to `deliver`, and drops it when that succeeds;
  // MF_E_TRANSFORM_NEED_MORE_INPUT when there is none.
  template <class F>
  HRESULT take(F&& deliver) {
    std::lock_guard lock(mutex_);
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    if (HRESULT hr = deliver(outputs_.front()); FAILED(hr)) return hr;
    outputs_.pop_front();
    return S_OK;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<PendingOutput> outputs_;
};

}  // namespace winshim::mf
