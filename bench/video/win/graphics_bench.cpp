// Per-picture cost of the graphics half of the capture pipeline on the
// stand-in: desktop copy, pointer overlay, NV12 conversion, and next_frame
// as a whole (new desktop image, pointer drawn, converted).
//
//   build/bench/video/win/video_graphics_bench
#include <benchmark/benchmark.h>

#include <atomic>

#include "video/win/capture.h"
#include "winshim/sim.h"

namespace torvex::video::win {
namespace {

struct Rig {
  DevicePair device;
  ComPtr<ID3D11Texture2D> desktop;
  CursorState cursor;

  Rig(UINT w, UINT h) {
    winshim::sim::reset();
    device = create_d3d_device().value();
    D3D11_TEXTURE2D_DESC desc{w,
                              h,
                              1,
                              1,
                              DXGI_FORMAT_B8G8R8A8_UNORM,
                              {1, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                              0,
                              0};
    device.device->CreateTexture2D(&desc, nullptr, desktop.put());
    auto image = winshim::sim::texture_image(desktop.get()).value();
    winshim::sim::render_test_picture(1, 0, image.planes[0].data, image.planes[0].pitch, w, h);

    std::vector<std::uint8_t> arrow(32 * 32 * 4, 0xC0);
    D3D11_TEXTURE2D_DESC cdesc{
        32, 32, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    D3D11_SUBRESOURCE_DATA init{arrow.data(), 32 * 4, 0};
    device.device->CreateTexture2D(&cdesc, &init, cursor.texture.put());
    cursor.width = cursor.height = 32;
    cursor.generation = 1;
  }
};

void BM_DesktopCopy(benchmark::State& state) {
  Rig rig(UINT(state.range(0)), UINT(state.range(1)));
  D3D11_TEXTURE2D_DESC desc{};
  rig.desktop->GetDesc(&desc);
  ComPtr<ID3D11Texture2D> copy;
  rig.device.device->CreateTexture2D(&desc, nullptr, copy.put());
  for (auto _ : state) rig.device.context->CopyResource(copy.get(), rig.desktop.get());
}

void BM_Overlay(benchmark::State& state) {
  Rig rig(UINT(state.range(0)), UINT(state.range(1)));
  auto overlay = CursorOverlay::create(rig.device).value();
  PointerState at{100, 100, true};
  for (auto _ : state) {
    auto out = overlay->draw(rig.desktop.get(), at, rig.cursor);
    benchmark::DoNotOptimize(out);
  }
}

// Args: desktop width, height, stream width, height.
void BM_Convert(benchmark::State& state) {
  Rig rig(UINT(state.range(0)), UINT(state.range(1)));
  auto conv = Nv12Converter::create(rig.device, {UINT(state.range(0)), UINT(state.range(1))}, UINT(state.range(2)),
                                    UINT(state.range(3)), 60)
                  .value();
  for (auto _ : state) {
    auto out = conv.convert(rig.desktop.get());
    benchmark::DoNotOptimize(out);
  }
}

// The three stages of a new desktop image together: copy, overlay, conversion.
void BM_CopyOverlayConvert(benchmark::State& state) {
  UINT w = UINT(state.range(0)), h = UINT(state.range(1));
  Rig rig(w, h);
  D3D11_TEXTURE2D_DESC desc{};
  rig.desktop->GetDesc(&desc);
  ComPtr<ID3D11Texture2D> copy;
  rig.device.device->CreateTexture2D(&desc, nullptr, copy.put());
  auto overlay = CursorOverlay::create(rig.device).value();
  auto conv = Nv12Converter::create(rig.device, {w, h}, w, h, 60).value();
  PointerState at{100, 100, true};
  for (auto _ : state) {
    rig.device.context->CopyResource(copy.get(), rig.desktop.get());
    auto composite = overlay->draw(copy.get(), at, rig.cursor);
    auto out = conv.convert(composite->get());
    benchmark::DoNotOptimize(out);
  }
}

// next_frame on a manual desktop that presents a new image each time: copy,
// overlay and conversion together, plus the duplication's bookkeeping and the
// simulated display's own copy of the picture into its frame.
void BM_NextFrame(benchmark::State& state) {
  UINT w = UINT(state.range(0)), h = UINT(state.range(1));
  Rig rig(w, h);
  winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, LONG(w), LONG(h)}}});
  winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
  winshim::sim::set_pointer(100, 100);
  auto picture = winshim::sim::texture_image(rig.desktop.get()).value();
  std::vector<std::uint8_t> bytes(picture.planes[0].data, picture.planes[0].data + std::size_t(w) * h * 4);
  auto start = DesktopCapturer::create(rig.device, 0, device_adapter(rig.device.device.get()).value()).value();
  auto conv = Nv12Converter::create(rig.device, start.desktop, w, h, 60).value();
  auto overlay = CursorOverlay::create(rig.device).value();
  ComPtr<ID3D11Texture2D> last;
  std::atomic<bool> stop{false}, keyframe{false};
  for (auto _ : state) {
    state.PauseTiming();
    winshim::sim::present_desktop(bytes);
    state.ResumeTiming();
    auto out = start.capturer->next_frame(conv, overlay.get(), last, 100, stop, keyframe);
    if (!out || !*out) state.SkipWithError("next_frame gave no picture");
  }
}

BENCHMARK(BM_DesktopCopy)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Overlay)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert)
    ->Args({1920, 1080, 1920, 1080})
    ->Args({1280, 720, 1280, 720})
    ->Args({1920, 1080, 1280, 720})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyOverlayConvert)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NextFrame)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvex::video::win

BENCHMARK_MAIN();
