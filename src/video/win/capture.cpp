#include "video/win/capture.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/hresult.h"
#include "common/log.h"
#include "common/utf8.h"
#include "video/win/rotation.h"

namespace torvex::video::win {

namespace {

constexpr std::string_view kTarget = log::target::kVideo;
constexpr std::string_view kCaptureTarget = log::target::kCapture;

}  // namespace

Result<CaptureStart> DesktopCapturer::create(const DevicePair& device, std::uint32_t monitor,
                                             ComPtr<IDXGIAdapter> adapter) {
  ComPtr<IDXGIOutput> output;
  HRESULT hr = adapter->EnumOutputs(monitor, output.put());
  if (auto r = hr_check(fmt::format("no monitor at index {}", monitor), hr, output.get()); !r)
    return fail(std::move(r.error()));

  auto c = std::unique_ptr<DesktopCapturer>(new DesktopCapturer());
  hr = output.query(c->output_);
  if (auto r = hr_check("IDXGIOutput -> IDXGIOutput1", hr, c->output_.get()); !r) return fail(std::move(r.error()));
  output.reset();
  adapter.reset();

  DXGI_OUTPUT_DESC desc{};
  hr = c->output_->GetDesc(&desc);
  if (FAILED(hr)) return fail(hr_error("IDXGIOutput::GetDesc", hr));
  const RECT& r = desc.DesktopCoordinates;
  Size size{static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  c->monitor_ = monitor;
  c->monitor_name_ = output_name(desc);

  constexpr const char* kDuplicate = "DuplicateOutput (another app may hold exclusive duplication)";
  hr = c->output_->DuplicateOutput(device.device.get(), c->duplication_.put());
  if (auto r = hr_check(kDuplicate, hr, c->duplication_.get()); !r) return fail(std::move(r.error()));

  c->device_ = device.device;
  c->context_ = device.context;
  c->rotation_ = duplication_rotation(c->duplication_.get());
  const DXGI_MODE_ROTATION rotation = c->rotation_;
  return CaptureStart{std::move(c), size, rotation};
}

DesktopCapturer::~DesktopCapturer() {
  release_frame();
  duplication_.reset();
  output_.reset();
  device_.reset();
  context_.reset();
  desktop_copy_.reset();
  cursor_.texture.reset();
}

void DesktopCapturer::release_frame() {
  if (!frame_held_) return;
  if (duplication_) duplication_->ReleaseFrame();  // a failure changes nothing here
  frame_held_ = false;
}

Result<> DesktopCapturer::rebuild(std::atomic<bool>& keyframe) {
  TLOG_WARN(kTarget, "duplication lost (mode change or secure desktop); rebuilding");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release_frame();
  // Windows refuses a second duplication of an output while the lost one lives.
  duplication_.reset();
  // The kept copy is of the lost mode: a pointer move alone must not show it.
  image_delivered_ = false;
  keyframe.store(true);
  // A removed device or an unplugged monitor never comes back: retrying
  // would freeze the picture for good.
  if (auto present = device_and_monitor_present(); !present) return present;
  ComPtr<IDXGIOutputDuplication> fresh;
  HRESULT hr = output_->DuplicateOutput(device_.get(), fresh.put());
  if (auto r = hr_check("re-DuplicateOutput", hr, fresh.get())) {
    duplication_ = std::move(fresh);
    rotation_ = duplication_rotation(duplication_.get());
  } else {
    TLOG_WARN(kTarget, "rebuild failed: {:#}", r.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

Result<> DesktopCapturer::device_and_monitor_present() {
  if (auto present = device_present(device_.get()); !present) return present;
  if (!monitor_listed())
    return fail(fmt::format("monitor {} ({}) was disconnected", monitor_, utf16_to_utf8(monitor_name_)));
  return {};
}

bool DesktopCapturer::monitor_listed() {
  // Without a list to look in, the monitor counts as present and the rebuild decides.
  auto adapter = device_adapter(device_.get());
  if (!adapter) return true;
  for (UINT i = 0;; ++i) {
    ComPtr<IDXGIOutput> output;
    HRESULT hr = (*adapter)->EnumOutputs(i, output.put());
    if (hr == DXGI_ERROR_NOT_FOUND) return false;  // past the last output
    if (FAILED(hr) || !output) return true;
    DXGI_OUTPUT_DESC desc{};
    if (FAILED(output->GetDesc(&desc))) return true;
    if (output_name(desc) == monitor_name_) return desc.AttachedToDesktop != FALSE;
  }
}

Result<> DesktopCapturer::update_pointer_shape(std::uint32_t buffer_size) {
  std::vector<std::uint8_t> buffer(buffer_size, 0);
  UINT required = 0;
  DXGI_OUTDUPL_POINTER_SHAPE_INFO info{};
  HRESULT hr = duplication_->GetFramePointerShape(buffer_size, buffer.data(), &required, &info);
  if (FAILED(hr)) return fail(hr_error("GetFramePointerShape", hr));
  auto image = convert_pointer_shape(info, buffer);
  if (!image) return fail(std::move(image.error()));

  TLOG_INFO(kCaptureTarget, "cursor shape: mode {} ({}x{}) hotspot ({},{})", image->mode, image->width, image->height,
            info.HotSpot.x, info.HotSpot.y);
  auto record = [&] {
    cursor_.width = image->width;
    cursor_.height = image->height;
    cursor_.hot_x = info.HotSpot.x;
    cursor_.hot_y = info.HotSpot.y;
    cursor_.mode = image->mode;
  };
  // An empty shape draws nothing; it is recorded even though no texture can hold it.
  if (image->width == 0 || image->height == 0) record();

  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = image->width;
  desc.Height = image->height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_IMMUTABLE;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA init{image->bgra.data(), image->width * 4, 0};
  ComPtr<ID3D11Texture2D> texture;
  hr = device_->CreateTexture2D(&desc, &init, texture.put());
  if (auto r = hr_check("CreateTexture2D (cursor)", hr, texture.get(), "null cursor texture"); !r)
    return fail(std::move(r.error()));
  // The new size, hot spot and mode go with the texture that holds them.
  record();
  cursor_.texture = std::move(texture);
  ++cursor_.generation;
  return {};
}

Result<> DesktopCapturer::copy_desktop(ID3D11Texture2D* acquired) {
  D3D11_TEXTURE2D_DESC in{};
  acquired->GetDesc(&in);
  // After a mode change: CopyResource needs equal sizes, so the copy
  // follows the new desktop size.
  if (desktop_copy_ && copy_size_ != Size{in.Width, in.Height}) {
    TLOG_INFO(kTarget, "desktop size changed from {}x{} to {}x{}", copy_size_.width, copy_size_.height, in.Width,
              in.Height);
    desktop_copy_.reset();
  }
  if (!desktop_copy_) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = in.Width;
    desc.Height = in.Height;
    desc.MipLevels = in.MipLevels;
    desc.ArraySize = in.ArraySize;
    desc.Format = in.Format;
    desc.SampleDesc = in.SampleDesc;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    HRESULT hr = device_->CreateTexture2D(&desc, nullptr, desktop_copy_.put());
    if (auto r = hr_check("CreateTexture2D (desktop copy)", hr, desktop_copy_.get()); !r)
      return fail(std::move(r.error()));
    copy_size_ = {in.Width, in.Height};
  }
  context_->CopyResource(desktop_copy_.get(), acquired);
  return {};
}

Result<ComPtr<ID3D11Texture2D>> DesktopCapturer::deliver(Nv12Converter& converter, CursorOverlay* overlay,
                                                         ComPtr<ID3D11Texture2D>& last_frame) {
  // The converter follows the desktop copy's size and the monitor's rotation;
  // a mode change may bring either or both anew.
  if (auto r = converter.set_input_size(copy_size_); !r) return fail(std::move(r.error()));
  if (auto turned = converter.set_rotation(rotation_); !turned) return fail(std::move(turned.error()));
  ComPtr<ID3D11Texture2D> source = desktop_copy_;
  if (overlay && pointer_.visible && cursor_.texture && cursor_.width != 0 && cursor_.height != 0) {
    auto composite = overlay->draw(desktop_copy_.get(), pointer_, cursor_, rotation_);
    if (!composite) return fail(std::move(composite.error()));
    source = std::move(*composite);
  }
  auto nv12 = converter.convert(source.get());
  if (!nv12) return fail(std::move(nv12.error()));
  release_frame();
  last_frame = *nv12;
  return std::move(*nv12);
}

Result<DesktopCapturer::Step> DesktopCapturer::acquire(std::uint32_t wait_ms, const std::atomic<bool>& stop,
                                                       std::atomic<bool>& keyframe) {
  for (;;) {
    release_frame();
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    // Without a duplication (the last rebuild failed) the loss stands: rebuild again.
    HRESULT hr = duplication_ ? duplication_->AcquireNextFrame(wait_ms, &info, resource.put()) : DXGI_ERROR_ACCESS_LOST;
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return Step::Nothing;
    if (hr == DXGI_ERROR_ACCESS_LOST) {
      if (auto rebuilt = rebuild(keyframe); !rebuilt) return fail(std::move(rebuilt.error()));
      if (stop.load()) return Step::Stopped;
      continue;
    }
    if (FAILED(hr)) return fail(fmt::format("AcquireNextFrame: {}", hresult_error(hr).message()));
    frame_held_ = true;

    if (info.LastMouseUpdateTime.QuadPart != 0) {
      pointer_ = {info.PointerPosition.Position.x, info.PointerPosition.Position.y,
                  info.PointerPosition.Visible != FALSE};
    }
    if (info.PointerShapeBufferSize != 0) {
      if (auto shaped = update_pointer_shape(info.PointerShapeBufferSize); !shaped)
        TLOG_DEBUG(kCaptureTarget, "cursor shape: {:#}", shaped.error());
    }

    if (info.LastPresentTime.QuadPart != 0 || (!image_delivered_ && resource)) {
      if (!resource) return fail("AcquireNextFrame gave no resource");
      ComPtr<ID3D11Texture2D> acquired;
      hr = resource.query(acquired);
      if (auto r = hr_check("resource -> ID3D11Texture2D", hr, acquired.get()); !r) return fail(std::move(r.error()));
      if (auto copied = copy_desktop(acquired.get()); !copied) return fail(std::move(copied.error()));
      release_frame();
      image_delivered_ = true;
      return Step::Deliver;
    }
    if (image_delivered_ && info.LastMouseUpdateTime.QuadPart != 0) {
      // Only the pointer moved: the kept desktop copy is drawn again.
      release_frame();
      return Step::Deliver;
    }
    return Step::Nothing;  // the frame stays held until the next call
  }
}

Result<std::optional<ComPtr<ID3D11Texture2D>>> DesktopCapturer::next_frame(
    Nv12Converter& converter, CursorOverlay* overlay, ComPtr<ID3D11Texture2D>& last_frame, std::uint32_t wait_ms,
    const std::atomic<bool>& stop, std::atomic<bool>& keyframe) {
  using Picture = std::optional<ComPtr<ID3D11Texture2D>>;
  if (stop.load()) return Picture{};
  for (;;) {
    auto step = acquire(wait_ms, stop, keyframe);
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Stopped) return Picture{};
    if (*step == Step::Deliver) {
      auto picture = deliver(converter, overlay, last_frame);
      if (!picture) return fail(std::move(picture.error()));
      return Picture{std::move(*picture)};
    }
    if (last_frame) return Picture{last_frame};
    if (stop.load()) return Picture{};
  }
}

}  // namespace torvex::video::win
