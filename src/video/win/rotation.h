// How a monitor is rotated. In a rotated mode, desktop duplication hands out
// images in the un-rotated orientation, with the desktop turned within them;
// the client turns them forward (DXGI_OUTDUPL_DESC::Rotation). The pointer
// position and shape are in the desktop's own, rotated, terms.
#pragma once

#include <windows.h>
#include <dxgi1_2.h>

#include <cstdint>

namespace torvex::video::win {

// Clockwise quarter turns from a duplicated image to the desktop: 0 for
// identity (and an unspecified rotation), 1, 2, 3 for 90, 180, 270 degrees.
std::uint32_t quarter_turns(DXGI_MODE_ROTATION rotation);

// The rotation a duplication reports (IDXGIOutputDuplication::GetDesc),
// identity for an unspecified one.
DXGI_MODE_ROTATION duplication_rotation(IDXGIOutputDuplication* duplication);

}  // namespace torvex::video::win
