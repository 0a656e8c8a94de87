// Stand-in for <dxgi.h>: adapters, outputs and the DXGI side of a device.
#pragma once
#include <windows.h>
#include <dxgitype.h>
#include "winshim/com.h"

struct IDXGIOutput;
struct IDXGIAdapter;

struct IDXGIObject : IUnknown {};
WINSHIM_INTERFACE(IDXGIObject, IUnknown, "aec22fb8-76f3-4639-9be0-28eb43a67a2e");

struct IDXGIDeviceSubObject : IDXGIObject {};
WINSHIM_INTERFACE(IDXGIDeviceSubObject, IDXGIObject, "3d3e0379-f9de-4d58-bb6c-18d62992f1a6");

struct IDXGIResource : IDXGIDeviceSubObject {};
WINSHIM_INTERFACE(IDXGIResource, IDXGIDeviceSubObject, "035f3ab4-482e-4e50-b41f-8a7f8bd8960b");

typedef struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
} DXGI_OUTPUT_DESC;

struct IDXGIOutput : IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_OUTPUT_DESC* pDesc) = 0;
};
WINSHIM_INTERFACE(IDXGIOutput, IDXGIObject, "ae02eedb-c735-4690-8d52-5a8dc20213aa");

typedef struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
} DXGI_ADAPTER_DESC;

struct IDXGIAdapter : IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE EnumOutputs(UINT Output, IDXGIOutput** ppOutput) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* pDesc) = 0;
};
WINSHIM_INTERFACE(IDXGIAdapter, IDXGIObject, "2411e7e1-12ac-4ccf-bd14-9798e8534dc0");

struct IDXGIDevice : IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** pAdapter) = 0;
};
WINSHIM_INTERFACE(IDXGIDevice, IDXGIObject, "54ec77fa-1377-44e6-8c32-88fd5f44c84c");

#define DXGI_ERROR_INVALID_CALL _HRESULT_TYPEDEF_(0x887A0001L)
#define DXGI_ERROR_NOT_FOUND _HRESULT_TYPEDEF_(0x887A0002L)
#define DXGI_ERROR_MORE_DATA _HRESULT_TYPEDEF_(0x887A0003L)
#define DXGI_ERROR_UNSUPPORTED _HRESULT_TYPEDEF_(0x887A0004L)
#define DXGI_ERROR_DEVICE_REMOVED _HRESULT_TYPEDEF_(0x887A0005L)
#define DXGI_ERROR_DEVICE_HUNG _HRESULT_TYPEDEF_(0x887A0006L)
#define DXGI_ERROR_DEVICE_RESET _HRESULT_TYPEDEF_(0x887A0007L)
#define DXGI_ERROR_DRIVER_INTERNAL_ERROR _HRESULT_TYPEDEF_(0x887A0020L)
#define DXGI_ERROR_NOT_CURRENTLY_AVAILABLE _HRESULT_TYPEDEF_(0x887A0022L)
#define DXGI_ERROR_ACCESS_LOST _HRESULT_TYPEDEF_(0x887A0026L)
#define DXGI_ERROR_WAIT_TIMEOUT _HRESULT_TYPEDEF_(0x887A0027L)
#define DXGI_ERROR_SESSION_DISCONNECTED _HRESULT_TYPEDEF_(0x887A0028L)
