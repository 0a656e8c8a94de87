// Parts of the graphics stand-in that are not written yet.
#include "d3d_internal.h"

namespace winshim::gfx {

std::optional<Program> program_of(const void*, SIZE_T, bool) { return std::nullopt; }

void Context::Draw(UINT, UINT) {}
HRESULT Context::VideoProcessorBlt(ID3D11VideoProcessor*, ID3D11VideoProcessorOutputView*, UINT,
                                   UINT, const D3D11_VIDEO_PROCESSOR_STREAM*) {
  return E_NOTIMPL;
}
void Context::VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor*, UINT,
                                                 D3D11_VIDEO_FRAME_FORMAT) {}
void Context::VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor*, DXGI_COLOR_SPACE_TYPE) {}
void Context::VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor*, UINT,
                                                 DXGI_COLOR_SPACE_TYPE) {}
HRESULT Device::CreateVideoProcessor(ID3D11VideoProcessorEnumerator*, UINT,
                                     ID3D11VideoProcessor**) {
  return E_NOTIMPL;
}
HRESULT Device::CreateVideoProcessorInputView(ID3D11Resource*, ID3D11VideoProcessorEnumerator*,
                                              const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC*,
                                              ID3D11VideoProcessorInputView**) {
  return E_NOTIMPL;
}
HRESULT Device::CreateVideoProcessorOutputView(ID3D11Resource*, ID3D11VideoProcessorEnumerator*,
                                               const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC*,
                                               ID3D11VideoProcessorOutputView**) {
  return E_NOTIMPL;
}
HRESULT Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC*,
                                               ID3D11VideoProcessorEnumerator**) {
  return E_NOTIMPL;
}
HRESULT Output::DuplicateOutput(IUnknown*, IDXGIOutputDuplication**) { return E_NOTIMPL; }

}  // namespace winshim::gfx
