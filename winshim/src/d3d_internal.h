// Shared internals of the graphics stand-in.
#pragma once

#include <windows.h>
#include <d3d10.h>
#include <d3d11.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string_view>
#include <vector>

#include "winshim/com.h"
#include "winshim/sim/core.h"
#include "winshim/sim/graphics.h"

namespace winshim::gfx {

// Counts down an omit_result armed for `name`; true: leave the result null.
bool take_omission(std::string_view name);

// The failure armed for a call, or an armed omission (reported as S_OK with
// a null result): std::nullopt lets the call run.
inline std::optional<HRESULT> check_call(std::string_view name, bool* omit) {
  if (auto hr = sim::injected_failure(name)) return hr;
  *omit = take_omission(name);
  return std::nullopt;
}

// The name used for failure injection of a query for `riid`, or empty when
// queries for it are not steered.
std::string_view guarded_query_name(REFIID riid);

extern std::atomic<long> g_live_objects;

// Stand-in COM object: counted, and with steerable interface queries.
template <class Derived, class... Ifaces>
class Object : public ComObject<Derived, Ifaces...> {
 public:
  Object() { ++g_live_objects; }
  ~Object() override { --g_live_objects; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::string_view name = guarded_query_name(riid);
    if (!name.empty()) {
      if (auto hr = sim::injected_failure(name)) return *hr;
      if (take_omission(name)) return S_OK;
    }
    return ComObject<Derived, Ifaces...>::QueryInterface(riid, out);
  }
};

class Device;
class Context;
class Adapter;

// Device children keep their device alive.
class Child {
 public:
  explicit Child(Device* device);
  Device* device() const;
  void get_device(ID3D11Device** out) const;

 private:
  Ref<ID3D11Device> device_;
};

ID3D11Device* as_d3d(Device* d);

}  // namespace winshim::gfx

namespace winshim::gfx {

class Adapter;

class Device final : public Object<Device, ID3D11Device, IDXGIDevice, ID3D10Multithread, ID3D11VideoDevice> {
 public:
  explicit Device(UINT flags, D3D_FEATURE_LEVEL level);

  // ID3D11Device
  HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                                         ID3D11Buffer** out) override;
  HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                                            ID3D11Texture2D** out) override;
  HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource* resource,
                                                     const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                                     ID3D11ShaderResourceView** out) override;
  HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                                   ID3D11RenderTargetView** out) override;
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const void* code, SIZE_T length, ID3D11ClassLinkage* linkage,
                                               ID3D11VertexShader** out) override;
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const void* code, SIZE_T length, ID3D11ClassLinkage* linkage,
                                              ID3D11PixelShader** out) override;
  HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) override;
  HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc,
                                                  ID3D11RasterizerState** out) override;
  HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) override;
  D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { return level_; }
  UINT STDMETHODCALLTYPE GetCreationFlags() override { return flags_; }
  // S_OK, or the reason of a removal (sim::remove_device) since the device was made.
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override;
  // What AcquireNextFrame answers on a duplication made with a removed device.
  HRESULT removed_acquire_answer() const;
  void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** out) override;

  // IDXGIDevice
  HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** out) override;

  // ID3D10Multithread
  void STDMETHODCALLTYPE Enter() override { lock_.lock(); }
  void STDMETHODCALLTYPE Leave() override { lock_.unlock(); }
  BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL on) override {
    return protected_.exchange(on != FALSE) ? TRUE : FALSE;
  }
  BOOL STDMETHODCALLTYPE GetMultithreadProtected() override { return protected_ ? TRUE : FALSE; }

  // ID3D11VideoDevice
  HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, UINT rate_conversion_index,
                                                 ID3D11VideoProcessor** out) override;
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(ID3D11Resource* resource,
                                                          ID3D11VideoProcessorEnumerator* enumerator,
                                                          const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                          ID3D11VideoProcessorInputView** out) override;
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(ID3D11Resource* resource,
                                                           ID3D11VideoProcessorEnumerator* enumerator,
                                                           const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                                           ID3D11VideoProcessorOutputView** out) override;
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                           ID3D11VideoProcessorEnumerator** out) override;

  // The immediate context forgets itself here when it goes.
  void context_gone() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }

 private:
  const UINT flags_;
  const D3D_FEATURE_LEVEL level_;
  const std::size_t era_;  // the removals before this device was made
  std::recursive_mutex lock_;
  std::atomic<bool> protected_{false};
  std::mutex mutex_;
  Context* context_ = nullptr;  // not owned: the context holds the device
  Ref<Adapter> adapter_;
};

inline ID3D11Device* as_d3d(Device* d) { return static_cast<ID3D11Device*>(d); }

// Called when the display set changes: duplications made before lose access.
void displays_changed();
// Wakes duplications waiting in AcquireNextFrame (after a device removal).
void wake_duplications();

// The device behind a stand-in interface pointer, or null.
Device* device_of(IUnknown* unknown);

}  // namespace winshim::gfx

namespace winshim::gfx {

class Adapter final : public Object<Adapter, IDXGIAdapter> {
 public:
  HRESULT STDMETHODCALLTYPE EnumOutputs(UINT index, IDXGIOutput** out) override;
  // The default adapter of sim::adapters().
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override;
};

// The HMONITOR of output `index` (DXGI_OUTPUT_DESC::Monitor, and the one
// EnumDisplayMonitors hands out): the index plus one, as no handle is null.
inline HMONITOR monitor_handle(std::size_t index) {
  return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(index) + 1);
}
// The output index `monitor` stands for; none for a null handle.
inline std::optional<std::size_t> monitor_index(HMONITOR monitor) {
  const auto value = reinterpret_cast<std::uintptr_t>(monitor);
  if (value == 0) return std::nullopt;
  return static_cast<std::size_t>(value - 1);
}

class Output final : public Object<Output, IDXGIOutput1> {
 public:
  Output(UINT index, sim::Display display) : index_(index), display_(std::move(display)) {}
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_OUTPUT_DESC* desc) override;
  HRESULT STDMETHODCALLTYPE DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** out) override;
  UINT index() const { return index_; }
  // The output as the display set shows it now, found by its device name
  // (its last state once it is gone).
  sim::Display display();
  // Whether the display set still holds this output.
  bool attached();

 private:
  UINT index_;
  sim::Display display_;
};

class Texture;
class Buffer;
class RenderTargetView;
class ShaderResourceView;
class BlendState;
class RasterizerState;
class SamplerState;
class VertexShader;
class PixelShader;

class Context final : public Object<Context, ID3D11DeviceContext, ID3D11VideoContext1>, public Child {
 public:
  explicit Context(Device* device) : Child(device) {}
  ~Context() override;

  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }

  void STDMETHODCALLTYPE VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override;
  void STDMETHODCALLTYPE PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) override;
  void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) override;
  void STDMETHODCALLTYPE PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) override;
  void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) override;
  void STDMETHODCALLTYPE Draw(UINT vertex_count, UINT start_vertex) override;
  void STDMETHODCALLTYPE PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override;
  void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout* layout) override;
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override;
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                            ID3D11DepthStencilView* depth) override;
  void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT sample_mask) override;
  void STDMETHODCALLTYPE RSSetState(ID3D11RasterizerState* state) override;
  void STDMETHODCALLTYPE RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override;
  void STDMETHODCALLTYPE CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override;
  void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box,
                                           const void* data, UINT row_pitch, UINT depth_pitch) override;
  void STDMETHODCALLTYPE Flush() override {}
  HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                                D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void STDMETHODCALLTYPE Unmap(ID3D11Resource* resource, UINT subresource) override;

  // ID3D11VideoContext1
  HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                                              UINT output_frame, UINT stream_count,
                                              const D3D11_VIDEO_PROCESSOR_STREAM* streams) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor* processor, UINT stream,
                                                            D3D11_VIDEO_FRAME_FORMAT format) override;
  void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor,
                                                            DXGI_COLOR_SPACE_TYPE space) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, UINT stream,
                                                            DXGI_COLOR_SPACE_TYPE space) override;
  void STDMETHODCALLTYPE VideoProcessorSetStreamRotation(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                                         D3D11_VIDEO_PROCESSOR_ROTATION rotation) override;

  static constexpr int kSlots = 8;
  struct State {
    Ref<VertexShader> vs;
    Ref<PixelShader> ps;
    Ref<Buffer> vs_cb[kSlots];
    Ref<Buffer> ps_cb[kSlots];
    Ref<ShaderResourceView> ps_srv[kSlots];
    Ref<SamplerState> ps_sampler[kSlots];
    Ref<RenderTargetView> rtv;
    Ref<BlendState> blend;
    UINT sample_mask = 0xffffffff;
    Ref<RasterizerState> rasterizer;
    D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
    std::optional<D3D11_VIEWPORT> viewport;
    bool input_layout = false;
  };
  const State& state() const { return state_; }

 private:
  State state_;
  // Subresources mapped now: a copy of the texture with the mapped row pitch.
  struct Mapping {
    Texture* texture;
    std::vector<std::uint8_t> bytes;
    UINT pitch;
    bool written;
  };
  std::mutex map_mutex_;
  std::vector<Mapping> mappings_;
};

}  // namespace winshim::gfx

namespace winshim::gfx {

// Texture memory: tightly packed planes (BGRA: one plane of 4-byte pixels;
// NV12: the luma plane, then the interleaved chroma plane of half height).
class Texture final : public Object<Texture, ID3D11Texture2D, IDXGIResource>, public Child {
 public:
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc);

  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* out) override { *out = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* out) override { *out = desc_; }

  const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
  int plane_count() const { return desc_.Format == DXGI_FORMAT_NV12 ? 2 : 1; }
  std::uint8_t* plane(int i) { return data_.data() + (i == 0 ? 0 : plane0_size()); }
  const std::uint8_t* plane(int i) const { return data_.data() + (i == 0 ? 0 : plane0_size()); }
  UINT pitch() const { return row_bytes(desc_.Format, desc_.Width); }
  UINT plane_rows(int i) const { return i == 0 ? desc_.Height : (desc_.Height + 1) / 2; }
  std::uint8_t* bytes() { return data_.data(); }
  std::size_t size() const { return data_.size(); }

  static UINT row_bytes(DXGI_FORMAT format, UINT width) {
    return format == DXGI_FORMAT_NV12 ? (width + 1) / 2 * 2 : width * 4;
  }
  static bool supported(DXGI_FORMAT format) {
    return format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_B8G8R8X8_UNORM ||
           format == DXGI_FORMAT_R8G8B8A8_UNORM || format == DXGI_FORMAT_NV12;
  }

 private:
  std::size_t plane0_size() const { return std::size_t{pitch()} * desc_.Height; }
  D3D11_TEXTURE2D_DESC desc_;
  std::vector<std::uint8_t> data_;
};

class Buffer final : public Object<Buffer, ID3D11Buffer>, public Child {
 public:
  Buffer(Device* device, const D3D11_BUFFER_DESC& desc) : Child(device), desc_(desc), data_(desc.ByteWidth) {}
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* out) override { *out = D3D11_RESOURCE_DIMENSION_BUFFER; }
  void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* out) override { *out = desc_; }
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  D3D11_BUFFER_DESC desc_;
  std::vector<std::uint8_t> data_;
};

// A view of a whole texture.
template <class Derived, class Iface>
class TextureView : public Object<Derived, Iface>, public Child {
 public:
  TextureView(Device* device, Texture* texture) : Child(device), texture_(texture) {}
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }
  void STDMETHODCALLTYPE GetResource(ID3D11Resource** out) override { hand_out(out, texture_); }
  Texture* texture() const { return texture_.get(); }

 private:
  Ref<Texture> texture_;
};

class RenderTargetView final : public TextureView<RenderTargetView, ID3D11RenderTargetView> {
  using TextureView::TextureView;
};
class ShaderResourceView final : public TextureView<ShaderResourceView, ID3D11ShaderResourceView> {
  using TextureView::TextureView;
};

// A state object that keeps its description.
template <class Derived, class Iface, class Desc>
class StateObject : public Object<Derived, Iface>, public Child {
 public:
  StateObject(Device* device, const Desc& desc) : Child(device), desc_(desc) {}
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }
  void STDMETHODCALLTYPE GetDesc(Desc* out) override { *out = desc_; }
  const Desc& desc() const { return desc_; }

 private:
  Desc desc_;
};

class BlendState final : public StateObject<BlendState, ID3D11BlendState, D3D11_BLEND_DESC> {
  using StateObject::StateObject;
};
class RasterizerState final : public StateObject<RasterizerState, ID3D11RasterizerState, D3D11_RASTERIZER_DESC> {
  using StateObject::StateObject;
};
class SamplerState final : public StateObject<SamplerState, ID3D11SamplerState, D3D11_SAMPLER_DESC> {
  using StateObject::StateObject;
};

// The shader programs D3DCompile knows (see d3d_compile.cpp).
enum class Program : std::uint32_t { CursorVertex = 1, CursorPixel = 2 };
// Byte code of the stand-in compiler: a tag and the program number.
std::optional<Program> program_of(const void* code, SIZE_T length, bool vertex);

template <class Derived, class Iface>
class Shader : public Object<Derived, Iface>, public Child {
 public:
  Shader(Device* device, Program program) : Child(device), program_(program) {}
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }
  Program program() const { return program_; }

 private:
  Program program_;
};

class VertexShader final : public Shader<VertexShader, ID3D11VertexShader> {
  using Shader::Shader;
};
class PixelShader final : public Shader<PixelShader, ID3D11PixelShader> {
  using Shader::Shader;
};

// Video processor objects.
class Nv12Scaler;

class VideoProcessorEnumerator final : public Object<VideoProcessorEnumerator, ID3D11VideoProcessorEnumerator>,
                                       public Child {
 public:
  VideoProcessorEnumerator(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc, bool can_rotate)
      : Child(device), desc_(desc), can_rotate_(can_rotate) {}
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }
  HRESULT STDMETHODCALLTYPE GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* out) override {
    *out = desc_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS* caps) override;
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc() const { return desc_; }
  bool can_rotate() const { return can_rotate_; }

 private:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
  bool can_rotate_;
};

class VideoProcessor final : public Object<VideoProcessor, ID3D11VideoProcessor>, public Child {
 public:
  VideoProcessor(Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc, bool can_rotate);
  ~VideoProcessor() override;
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** out) override { get_device(out); }
  void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* out) override { *out = desc_; }
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc() const { return desc_; }

  DXGI_COLOR_SPACE_TYPE stream_space = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
  DXGI_COLOR_SPACE_TYPE output_space = DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601;
  D3D11_VIDEO_FRAME_FORMAT frame_format = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  bool rotation_enabled = false;
  D3D11_VIDEO_PROCESSOR_ROTATION rotation = D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY;
  const bool can_rotate;               // D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION of its enumerator
  std::unique_ptr<Nv12Scaler> scaler;  // made on the first scaling blit
  std::vector<std::uint8_t> turned;    // the rotated input of the last rotating blit

 private:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
};

template <class Derived, class Iface, class Desc>
class VideoView : public TextureView<Derived, Iface> {
 public:
  VideoView(Device* device, Texture* texture, const Desc& desc)
      : TextureView<Derived, Iface>(device, texture), desc_(desc) {}
  void STDMETHODCALLTYPE GetDesc(Desc* out) override { *out = desc_; }

 private:
  Desc desc_;
};

class VideoInputView final
    : public VideoView<VideoInputView, ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC> {
  using VideoView::VideoView;
};
class VideoOutputView final
    : public VideoView<VideoOutputView, ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC> {
  using VideoView::VideoView;
};

// Implementation object behind an interface pointer of the stand-in.
template <class T, class I>
T* impl(I* p) {
  return p ? dynamic_cast<T*>(p) : nullptr;
}

}  // namespace winshim::gfx
