// Scaling conversion of 4-byte RGB pixels to NV12, through libswscale. It
// filters and rounds in its own way: its bytes differ a little from those of
// the same-size kernels.
#pragma once

#include <windows.h>

#include "nv12_kernels.h"

struct SwsContext;

namespace winshim::gfx {

class Nv12Scaler {
 public:
  Nv12Scaler() = default;
  Nv12Scaler(const Nv12Scaler&) = delete;
  Nv12Scaler& operator=(const Nv12Scaler&) = delete;
  ~Nv12Scaler();

  // Scales `in` to the whole of `out` (bilinear). `rgba`: R in byte 0 (else
  // B, as BGRA); `studio_input`: RGB in 16..235.
  HRESULT convert(const RgbImage& in, bool rgba, const Nv12Image& out, Matrix m, bool studio_input);

 private:
  SwsContext* context_ = nullptr;  // kept while the sizes stay
};

}  // namespace winshim::gfx
