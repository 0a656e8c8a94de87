// Parts of the graphics stand-in that are not written yet.
#include "d3d_internal.h"

namespace winshim::gfx {

std::optional<Program> program_of(const void*, SIZE_T, bool) { return std::nullopt; }

void Context::Draw(UINT, UINT) {}
HRESULT Output::DuplicateOutput(IUnknown*, IDXGIOutputDuplication**) { return E_NOTIMPL; }

}  // namespace winshim::gfx
