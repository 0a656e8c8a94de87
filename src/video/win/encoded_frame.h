// What the capture thread produces and the queue that carries it to the session.
//
//   auto [tx, rx] = torvex::channel<EncodedFrame>(kFrameQueueCapacity);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/channel.h"

namespace torvex::video::win {

// One H.264 access unit in Annex B form.
struct EncodedFrame {
  std::chrono::nanoseconds duration{0};
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  bool keyframe = false;
};

inline constexpr std::size_t kFrameQueueCapacity = 3;
using FrameSender = Sender<EncodedFrame>;
using FrameReceiver = Receiver<EncodedFrame>;

}  // namespace torvex::video::win
