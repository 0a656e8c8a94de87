// Stand-in for <d3d11_1.h>: the colour-space setters of the video context.
#pragma once
#include <d3d11.h>
#include <dxgicommon.h>

struct ID3D11VideoContext1 : ID3D11VideoContext {
  virtual void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* pVideoProcessor,
                                                                    DXGI_COLOR_SPACE_TYPE ColorSpace) = 0;
  virtual void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* pVideoProcessor,
                                                                    UINT StreamIndex,
                                                                    DXGI_COLOR_SPACE_TYPE ColorSpace) = 0;
};
WINSHIM_INTERFACE(ID3D11VideoContext1, ID3D11VideoContext, "a7f026da-a5f8-4487-a564-15e34357651e");
