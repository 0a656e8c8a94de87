// Stand-in: the codec settings interface.
#pragma once

#include <windows.h>

#include "oaidl.h"

struct IStream;

struct ICodecAPI : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IsSupported(const GUID* Api) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* Api) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID* Api, VARIANT* ValueMin, VARIANT* ValueMax,
                                                      VARIANT* SteppingDelta) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID* Api, VARIANT** Values, ULONG* ValuesCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID* Api, VARIANT* Value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValue(const GUID* Api, VARIANT* Value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValue(const GUID* Api, VARIANT* Value) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID* Api, LONG_PTR userData) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID* Api) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAllDefaults() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID* Api, VARIANT* Value, GUID** ChangedParam,
                                                       ULONG* ChangedParamCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID** ChangedParam, ULONG* ChangedParamCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllSettings(IStream* stream) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAllSettings(IStream* stream) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream* stream, GUID** ChangedParam,
                                                             ULONG* ChangedParamCount) = 0;
};
WINSHIM_INTERFACE(ICodecAPI, IUnknown, "901db4c7-31ce-41a2-85dc-8fa0bf41b8da");
