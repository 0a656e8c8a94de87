// What the graphics tests read of a capturer's and a converter's state.
#pragma once

#include <cstddef>

#include "video/win/capture.h"
#include "video/win/convert.h"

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

}  // namespace torvex::video::win::testkit
