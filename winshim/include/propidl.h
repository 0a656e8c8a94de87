// Stand-in: PROPVARIANT, the tagged value Media Foundation attributes travel in.
#pragma once

#include <windows.h>

#include "oaidl.h"

struct BLOB_ {
  ULONG cbSize;
  BYTE* pBlobData;
};

typedef struct tagCAUB {
  ULONG cElems;
  UCHAR* pElems;
} CAUB;

typedef struct tagPROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    LONG lVal;
    ULONG ulVal;
    LONGLONG hVal;
    ULONGLONG uhVal;
    double dblVal;
    CLSID* puuid;
    LPWSTR pwszVal;
    IUnknown* punkVal;
    CAUB caub;
  };
} PROPVARIANT;

typedef const PROPVARIANT& REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT* pv) { *pv = PROPVARIANT{}; }
WINSHIM_API HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar);
