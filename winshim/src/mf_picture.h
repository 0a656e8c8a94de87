// The NV12 pictures the stand-in encoder transforms read from their input
// samples.
#pragma once

#include <windows.h>
#include <mfobjects.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace winshim::mf {

struct Picture {
  std::vector<std::uint8_t> bytes;  // NV12: luma rows then chroma rows
  size_t pitch = 0;
  size_t rows = 0;
  LONGLONG time = 0;
  LONGLONG duration = 0;
};

// Reads the NV12 picture of the sample's first buffer (a 2-D buffer as it
// is laid out, a memory buffer as a tightly packed picture of at least
// width x height) and the sample's times.
HRESULT read_picture(IMFSample* sample, UINT32 width, UINT32 height, Picture* out);

// Reads the picture again from the sample's 2-D buffer as it is now; true
// when its bytes changed since `picture` was read.
bool reread_picture(IMFSample* sample, Picture& picture);

}  // namespace winshim::mf
