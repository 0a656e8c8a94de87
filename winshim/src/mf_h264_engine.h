// The H.264 engine behind the stand-in encoder transforms: libopenh264 fed with
// NV12 pictures, producing Annex B access units.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ISVCEncoder;

namespace winshim::mf {

struct EngineConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  uint32_t bitrate_bps = 0;
  uint32_t gop = 0;                   // frames between keyframes; 0: only the first
  bool inline_parameter_sets = true;  // SPS/PPS in front of every keyframe
  // Real-time settings of a hardware encoder: real-time usage, one slice per
  // thread on the cores the process may use (up to 4), low complexity.
  bool fast = false;
};

struct EngineOutput {
  std::vector<uint8_t> data;  // Annex B
  bool keyframe = false;
};

// Smallest picture libopenh264 encodes.
inline constexpr uint32_t kMinEngineSize = 16;

class H264Engine {
 public:
  H264Engine() = default;
  H264Engine(const H264Engine&) = delete;
  H264Engine& operator=(const H264Engine&) = delete;
  ~H264Engine();

  // Empty string on success, otherwise what went wrong.
  std::string open(const EngineConfig& config);
  bool is_open() const { return encoder_ != nullptr; }
  const EngineConfig& config() const { return config_; }

  // SPS and PPS in Annex B form.
  const std::vector<uint8_t>& parameter_sets() const { return parameter_sets_; }

  void set_bitrate(uint32_t bps);
  void force_keyframe() { force_keyframe_ = true; }

  // Encodes one NV12 picture of at least width x height (pitches in bytes).
  // Nothing when the engine chose to skip the picture.
  std::optional<EngineOutput> encode(const uint8_t* luma, size_t luma_pitch, const uint8_t* chroma, size_t chroma_pitch,
                                     int64_t time_ms, std::string* error);

 private:
  EngineConfig config_;
  ISVCEncoder* encoder_ = nullptr;
  std::vector<uint8_t> parameter_sets_;
  std::vector<uint8_t> u_, v_;
  bool force_keyframe_ = false;
};

// NAL unit type of the unit that starts at `unit` (after its start code).
inline int nal_type(uint8_t first_byte) { return first_byte & 0x1f; }

}  // namespace winshim::mf
