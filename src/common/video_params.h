// The settled parameters of one stream.
#pragma once

#include <cstdint>

namespace torvex {

struct VideoParams {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 20000;
  std::uint32_t idr_interval_secs = 10;

  friend bool operator==(const VideoParams&, const VideoParams&) = default;
};

}  // namespace torvex
