// Stand-in: the Media Foundation pipeline interfaces; beside what
// mfobjects.h and mftransform.h declare, only IMFShutdown.
#pragma once

#include "mfobjects.h"
#include "mftransform.h"

enum MFSHUTDOWN_STATUS {
  MFSHUTDOWN_INITIATED = 0,
  MFSHUTDOWN_COMPLETED = 1,
};

struct IMFShutdown : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* pStatus) = 0;
};
WINSHIM_INTERFACE(IMFShutdown, IUnknown, "97ec2ea4-0e42-4937-97ac-9d6d328824e1");
