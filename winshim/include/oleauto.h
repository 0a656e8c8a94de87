// Stand-in: the variant helpers.
#pragma once

#include "oaidl.h"

WINSHIM_API void WINAPI VariantInit(VARIANT* pvarg);
WINSHIM_API HRESULT WINAPI VariantClear(VARIANT* pvarg);
