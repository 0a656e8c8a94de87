// What the graphics tests read of the capturer's, the converter's and the overlay's state.
#pragma once

#include <cstddef>

#include "video/win/capture.h"
#include "video/win/convert.h"
#include "video/win/overlay.h"

namespace torvex::video::win::testkit {

struct CapturerProbe {
  static const PointerState& pointer(const DesktopCapturer& c) { return c.pointer_; }
  static const CursorState& cursor(const DesktopCapturer& c) { return c.cursor_; }
  static ID3D11Texture2D* desktop_copy(const DesktopCapturer& c) { return c.desktop_copy_.get(); }
  static bool frame_held(const DesktopCapturer& c) { return c.frame_held_; }
  static IDXGIOutputDuplication* duplication(const DesktopCapturer& c) { return c.duplication_.get(); }
};

struct ConverterProbe {
  static std::size_t texture_count(const Nv12Converter& c) { return c.textures_.size(); }
  static ID3D11Texture2D* texture(const Nv12Converter& c, std::size_t i) { return c.textures_.at(i).get(); }
  static ID3D11VideoProcessorEnumerator* enumerator(const Nv12Converter& c) { return c.enumerator_.get(); }
  static ID3D11VideoProcessor* processor(const Nv12Converter& c) { return c.processor_.get(); }
};

struct OverlayProbe {
  static ID3D11Texture2D* composite(const CursorOverlay& o) { return o.composite_.get(); }
  static ID3D11ShaderResourceView* cursor_view(const CursorOverlay& o) { return o.cursor_view_.get(); }
  static ID3D11ShaderResourceView* desktop_view(const CursorOverlay& o) { return o.desktop_view_.get(); }
  static ID3D11BlendState* blend_state(const CursorOverlay& o) { return o.blend_.get(); }
  static ID3D11RasterizerState* rasterizer_state(const CursorOverlay& o) { return o.rasterizer_.get(); }
  static ID3D11SamplerState* sampler(const CursorOverlay& o) { return o.sampler_.get(); }
  static ID3D11Buffer* constant_buffer(const CursorOverlay& o) { return o.constants_.get(); }
};

}  // namespace torvex::video::win::testkit
