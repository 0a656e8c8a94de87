#include "video/win/rotation.h"

namespace torvex::video::win {

std::uint32_t quarter_turns(DXGI_MODE_ROTATION rotation) {
  switch (rotation) {
    case DXGI_MODE_ROTATION_ROTATE90: return 1;
    case DXGI_MODE_ROTATION_ROTATE180: return 2;
    case DXGI_MODE_ROTATION_ROTATE270: return 3;
    default: return 0;
  }
}

DXGI_MODE_ROTATION duplication_rotation(IDXGIOutputDuplication* duplication) {
  DXGI_OUTDUPL_DESC desc{};
  duplication->GetDesc(&desc);
  return quarter_turns(desc.Rotation) != 0 ? desc.Rotation : DXGI_MODE_ROTATION_IDENTITY;
}

}  // namespace torvex::video::win
