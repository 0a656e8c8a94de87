// Stand-in for <d3d10.h>: only the multithread protection switch.
#pragma once
#include <d3dcommon.h>

struct ID3D10Multithread : IUnknown {
  virtual void STDMETHODCALLTYPE Enter() = 0;
  virtual void STDMETHODCALLTYPE Leave() = 0;
  virtual BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) = 0;
  virtual BOOL STDMETHODCALLTYPE GetMultithreadProtected() = 0;
};
WINSHIM_INTERFACE(ID3D10Multithread, IUnknown, "9b7e4e00-342c-4106-a19f-4f2704f689f0");
