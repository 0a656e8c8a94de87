// Test support: decodes Annex B access units with libopenh264.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class ISVCDecoder;

namespace torvex::video::win::testkit {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;  // packed planes (chroma at half size)
  std::uint8_t luma(int x, int y_) const { return y[static_cast<size_t>(y_) * width + x]; }
  std::uint8_t cb(int x, int y_) const { return u[static_cast<size_t>(y_ / 2) * ((width + 1) / 2) + x / 2]; }
  std::uint8_t cr(int x, int y_) const { return v[static_cast<size_t>(y_ / 2) * ((width + 1) / 2) + x / 2]; }
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // The picture of one access unit, or nothing (not decodable, or no picture yet).
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit);
  // Errors reported by the decoder so far.
  int errors() const { return errors_; }

 private:
  ISVCDecoder* decoder_ = nullptr;
  int errors_ = 0;
};

// NAL unit types of an Annex B byte stream, in order.
std::vector<int> nal_types(std::span<const std::uint8_t> stream);

}  // namespace torvex::video::win::testkit
