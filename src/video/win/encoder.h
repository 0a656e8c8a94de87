// H.264 encoding with a Media Foundation encoder transform, hardware first.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "common/com_ptr.h"
#include "common/error.h"
#include "video/win/encoded_frame.h"

#if defined(__MINGW32__)
// mingw-w64's strmif.h declares ICodecAPI without a uuid for __uuidof.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)
#endif

namespace torvex::video::win::encoder {

class H264Encoder {
 public:
  // Chooses, configures and starts an encoder for `width` x `height` NV12
  // pictures (each at least 2) at `fps`, `bitrate_kbps` and a keyframe every
  // `gop` frames.
  static Result<H264Encoder> create(ID3D11Device* device, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bitrate_kbps, std::uint32_t gop);

  H264Encoder(H264Encoder&&) noexcept = default;
  H264Encoder& operator=(H264Encoder&&) = delete;
  // Ends the stream (end-of-stream, end-streaming; output still inside is
  // discarded), shuts the transform down and releases everything.
  ~H264Encoder();

  // Event mode when present (an asynchronous encoder that offers events).
  IMFMediaEventGenerator* events() const { return events_.get(); }
  ICodecAPI* codec_api() const { return codec_api_.get(); }
  const std::vector<std::uint8_t>& sequence_header() const { return sequence_header_; }
  std::uint32_t fps() const { return fps_; }
  // Whether a texture fed earlier may still be read by the encoder: its
  // picture's output has not come back yet.
  bool holds(ID3D11Texture2D* texture) const;

 private:
  H264Encoder() = default;
  friend Result<> feed_encoder(H264Encoder&, ID3D11Texture2D*, std::chrono::nanoseconds);
  friend Result<std::optional<EncodedFrame>> drain_encoder(H264Encoder&);
  // After a stream change: the offered output type, its sequence header and
  // output buffer size.
  Result<> renegotiate_output();
  // Configures and starts a chosen transform.
  static Result<H264Encoder> set_up(ComPtr<IMFTransform> transform, ID3D11Device* device, IMFDXGIDeviceManager* manager,
                                    std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bitrate_kbps, std::uint32_t gop);
  // For an encoder that takes no Direct3D device: the picture in a memory
  // buffer, through the staging texture.
  Result<ComPtr<IMFMediaBuffer>> system_memory_copy(ID3D11Texture2D* texture);

  // Released in this order by the destructor: transform (shut down first),
  // codec settings, event generator, device manager, then the sequence header.
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFMediaBuffer> output_buffer_;  // ours when the transform does not provide samples
  DWORD output_size_ = 0;                 // its size; 0 when the transform provides samples
  struct InFlight {
    LONGLONG time;
    ComPtr<ID3D11Texture2D> texture;
  };
  std::deque<InFlight> in_flight_;  // fed pictures whose output is still out, oldest first
  // Set for an encoder fed from system memory: the immediate context and the
  // staging texture the pictures are read back through.
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> staging_;
  ComPtr<IMFDXGIDeviceManager> device_manager_;
  ComPtr<ICodecAPI> codec_api_;
  ComPtr<IMFMediaEventGenerator> events_;
  std::vector<std::uint8_t> sequence_header_;
  std::uint32_t fps_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool async_ = false;
};

// Gives one NV12 texture (borrowed) to the encoder, stamped `elapsed` after
// the stream's start.
Result<> feed_encoder(H264Encoder& encoder, ID3D11Texture2D* texture, std::chrono::nanoseconds elapsed);

// One output of the encoder, or nothing when it has none now.
Result<std::optional<EncodedFrame>> drain_encoder(H264Encoder& encoder);

// Sets one codec property; a refusal is only logged.
void set_codec_knob(ICodecAPI* codec, const GUID& property, std::uint32_t value);

// Stores high * 2^32 + low as a 64-bit attribute.
Result<> set_attr_pair(IMFAttributes* attributes, const GUID& key, std::uint32_t high, std::uint32_t low);

// The current output type's MF_MT_MPEG_SEQUENCE_HEADER, or nothing.
std::optional<std::vector<std::uint8_t>> read_sequence_header(IMFTransform* transform);

// Shuts an asynchronous transform down (IMFShutdown), as it must be before
// its last release; nothing for a transform without IMFShutdown.
void shutdown_transform(IMFTransform* transform);

// ---- the arithmetic of the steps above ----

// bitrate_kbps * 1000, saturated at 4294967295.
std::uint32_t bitrate_bps(std::uint32_t bitrate_kbps);
// 10^9 / fps ns, exactly 1 s below 2 fps.
std::chrono::nanoseconds frame_duration(std::uint32_t fps);
// (10^9 / fps) / 100, fps 0 counted as 1.
LONGLONG sample_duration_100ns(std::uint32_t fps);
// The elapsed time in 100-ns units, truncated.
LONGLONG sample_time_100ns(std::chrono::nanoseconds elapsed);
// Whether an encoder output begins with a sequence parameter set.
bool begins_with_sps(std::span<const std::uint8_t> output);
// The frame data for an output: the sequence header in front of keyframes
// that do not begin with an SPS, when a header is stored.
std::vector<std::uint8_t> frame_data(std::vector<std::uint8_t> output, bool keyframe,
                                     const std::vector<std::uint8_t>& sequence_header);

}  // namespace torvex::video::win::encoder
