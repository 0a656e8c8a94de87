#include "nv12_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace winshim::gfx {

Nv12Scaler::~Nv12Scaler() { sws_freeContext(context_); }

HRESULT Nv12Scaler::convert(const RgbImage& in, bool rgba, const Nv12Image& out, Matrix m, bool studio_input) {
  SwsContext* ctx =
      sws_getCachedContext(context_, static_cast<int>(in.width), static_cast<int>(in.height),
                           rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, static_cast<int>(out.width),
                           static_cast<int>(out.height), AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // A context that no longer fits is freed, also when no new one can be made.
  context_ = ctx;
  if (!ctx) return E_FAIL;
  const int* table = sws_getCoefficients(m.bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
  sws_setColorspaceDetails(ctx, table, studio_input ? 0 : 1, table, m.studio ? 0 : 1, 0, 1 << 16, 1 << 16);
  const std::uint8_t* src[4] = {in.data, nullptr, nullptr, nullptr};
  int src_pitch[4] = {static_cast<int>(in.pitch), 0, 0, 0};
  std::uint8_t* dst[4] = {out.luma, out.chroma, nullptr, nullptr};
  int dst_pitch[4] = {static_cast<int>(out.pitch), static_cast<int>(out.pitch), 0, 0};
  sws_scale(ctx, src, src_pitch, 0, static_cast<int>(in.height), dst, dst_pitch);
  return S_OK;
}

}  // namespace winshim::gfx
