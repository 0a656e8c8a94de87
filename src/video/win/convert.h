// BGRA to NV12 (BT.709 studio range) conversion, scaling and, for a rotated
// monitor, rotation with the Direct3D 11 video processor, into three output
// textures used in turn (more when the encoder still holds them all).
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/com_ptr.h"
#include "common/error.h"
#include "video/win/device.h"

namespace torvex::video::win {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size of a stream's pictures for a requested width and height: each at
// least 2 and rounded up to even, as NV12 needs (1919x1079 streams as
// 1920x1080). The NV12 textures, the processor's output and the encoder's
// media types all have it.
Size stream_size(std::uint32_t width, std::uint32_t height);

namespace testkit {
struct ConverterProbe;
}

class Nv12Converter {
 public:
  // `desktop`: the monitor's desktop size; `rotation`: the monitor's, by which
  // the input images (the desktop un-rotated) are turned upright; width,
  // height: the requested stream size, made the output size by stream_size.
  static Result<Nv12Converter> create(const DevicePair& device, Size desktop, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY);

  // Turns later inputs by `rotation`; fails when the processor cannot rotate.
  // A processor made for a new input size keeps it.
  Result<> set_rotation(DXGI_MODE_ROTATION rotation);
  DXGI_MODE_ROTATION rotation() const { return rotation_; }
  // The NV12 textures' size, stream_size of the requested one.
  Size output() const { return output_; }

  // Converts `source` into the next texture in turn that is not in use and
  // returns it.
  Result<ComPtr<ID3D11Texture2D>> convert(ID3D11Texture2D* source);

  // A new input size (the images as they come, un-rotated, after a mode
  // change): a processor for it with the same rotation, the same textures and
  // output size. Nothing happens when it is the same.
  Result<> set_input_size(Size input);

  // Textures for which `in_use` is true are not written; when all are, one
  // more is made, up to kMaxTextures.
  void set_in_use(std::function<bool(ID3D11Texture2D*)> in_use) { in_use_ = std::move(in_use); }
  static constexpr std::size_t kMaxTextures = 8;

 private:
  friend struct testkit::ConverterProbe;

  Nv12Converter() = default;
  Result<> add_texture();
  // The enumerator and the processor for `input` in, output_ out, with their
  // colour spaces, frame format and rotation_.
  Result<> make_processor(Size input);
  // Sets `rotation` on `processor`, made with `enumerator`, if it can rotate.
  Result<> apply_rotation(ID3D11VideoProcessorEnumerator* enumerator, ID3D11VideoProcessor* processor,
                          DXGI_MODE_ROTATION rotation);
  Result<ComPtr<ID3D11VideoProcessorOutputView>> make_output_view(ID3D11Texture2D* texture);

  // Declared so that destruction releases the views, the textures, the
  // processor, the enumerator and then the video interfaces.
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext1> video_context_;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  ComPtr<ID3D11VideoProcessor> processor_;
  std::vector<ComPtr<ID3D11Texture2D>> textures_;
  std::vector<ComPtr<ID3D11VideoProcessorOutputView>> views_;
  std::function<bool(ID3D11Texture2D*)> in_use_;
  Size input_;  // the images' size, un-rotated
  Size output_;
  std::uint32_t fps_ = 0;
  std::uint32_t next_ = 0;
  DXGI_MODE_ROTATION rotation_ = DXGI_MODE_ROTATION_IDENTITY;
};

}  // namespace torvex::video::win
