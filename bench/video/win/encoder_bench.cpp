// Frames per second and per-frame cost of the capture thread's stages on the
// stand-in, at 1920x1080 and 1280x720:
//   capture   next_frame: desktop copy, pointer overlay and NV12 conversion
//   encode    feed_encoder + drain_encoder (libopenh264 behind the transform),
//             on the "software" transform and on the asynchronous "hardware"
//             one (from the feed to its output, driven by its events)
//   pipeline  the real capture thread at 144 fps: frames per second reaching
//             the queue, and the capture-to-queue latency read from the
//             desktop's time stripe.
#include <windows.h>
#include <combaseapi.h>
#include <mfapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h264_decoder.h"
#include "video/win/capture.h"
#include "video/win/capture_thread.h"
#include "video/win/convert.h"
#include "video/win/device.h"
#include "video/win/encoder.h"
#include "video/win/overlay.h"
#include "winshim/sim.h"

using namespace torvex;
using namespace torvex::video::win;
using Clock = std::chrono::steady_clock;

namespace {

struct Size2 {
  UINT w, h;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void one_display(Size2 s) {
  winshim::sim::reset();
  winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", RECT{0, 0, LONG(s.w), LONG(s.h)}}});
}

void fail(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.chain().c_str());
  std::exit(1);
}

// Per-frame cost of next_frame with a new desktop image every call.
double capture_ms(Size2 s, int frames) {
  one_display(s);
  winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
  auto devices = create_d3d_device();
  if (!devices) fail("device", devices.error());
  auto adapter = device_adapter(devices->device.get());
  if (!adapter) fail("adapter", adapter.error());
  auto start = DesktopCapturer::create(*devices, 0, std::move(*adapter));
  if (!start) fail("capturer", start.error());
  auto converter = Nv12Converter::create(*devices, start->desktop, s.w, s.h, 60);
  if (!converter) fail("converter", converter.error());
  auto overlay = CursorOverlay::create(*devices);
  if (!overlay) fail("overlay", overlay.error());
  std::atomic<bool> stop{false}, keyframe{false};
  ComPtr<ID3D11Texture2D> last;
  double total = 0;
  for (int i = 0; i < frames; ++i) {
    winshim::sim::present_solid(std::uint8_t(i), 100, 200);
    winshim::sim::set_pointer(LONG(i % s.w), LONG(i % s.h));
    auto t = Clock::now();
    auto tex = start->capturer->next_frame(*converter, overlay->get(), last, 100, stop, keyframe);
    total += ms_since(t);
    if (!tex) fail("next_frame", tex.error());
  }
  return total / frames;
}

// The next event of the asynchronous transform of `type`, skipping others.
void wait_event(IMFMediaEventGenerator* events, MediaEventType want) {
  while (true) {
    ComPtr<IMFMediaEvent> event;
    if (FAILED(events->GetEvent(0, event.put())) || !event) {
      std::fprintf(stderr, "GetEvent failed\n");
      std::exit(1);
    }
    MediaEventType type = 0;
    event->GetType(&type);
    if (type == want) return;
  }
}

// Per-frame cost of one feed and the drains that follow, on the
// synchronous (software) transform or the asynchronous (hardware) one.
double encode_ms(Size2 s, int frames, bool hardware) {
  one_display(s);
  winshim::sim::media::Options o;
  if (!hardware) o.hardware = winshim::sim::media::Transform::Absent;
  winshim::sim::media::configure(o);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  MFStartup(MF_VERSION, MFSTARTUP_LITE);
  double total = 0;
  {
    auto devices = create_d3d_device();
    if (!devices) fail("device", devices.error());
    auto enc = encoder::H264Encoder::create(devices->device.get(), s.w, s.h, 60, 20000, 600);
    if (!enc) fail("encoder", enc.error());
    // Moving content, as a desktop with motion would give.
    std::vector<std::uint8_t> nv12(std::size_t{s.w} * s.h * 3 / 2, 128);
    D3D11_TEXTURE2D_DESC desc{s.w, s.h, 1, 1, DXGI_FORMAT_NV12, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET,
                              0,   0};
    for (int i = 0; i < frames; ++i) {
      for (UINT y = 0; y < s.h; ++y)
        for (UINT x = 0; x < s.w; ++x) nv12[std::size_t{y} * s.w + x] = std::uint8_t((x + y + i * 7) / 3);
      D3D11_SUBRESOURCE_DATA init{nv12.data(), s.w, 0};
      ComPtr<ID3D11Texture2D> tex;
      devices->device->CreateTexture2D(&desc, &init, tex.put());
      IMFMediaEventGenerator* events = enc->events();
      if (events) wait_event(events, METransformNeedInput);
      auto t = Clock::now();
      if (auto fed = encoder::feed_encoder(*enc, tex.get(), std::chrono::milliseconds(i * 16)); !fed)
        fail("feed", fed.error());
      if (events) wait_event(events, METransformHaveOutput);
      while (true) {
        auto f = encoder::drain_encoder(*enc);
        if (!f) fail("drain", f.error());
        if (!*f || events) break;
      }
      total += ms_since(t);
    }
  }
  MFShutdown();
  CoUninitialize();
  return total / frames;
}

struct PipelineFigures {
  double fps;
  double latency_ms_median;
  double latency_ms_p95;
  std::size_t frames;
};

PipelineFigures pipeline(Size2 s, double seconds) {
  one_display(s);
  auto flags = PipelineFlags::create(20000);
  auto [tx, rx] = channel<EncodedFrame>(kFrameQueueCapacity);
  auto thread = start_pipeline({s.w, s.h, 144, 20000, 10}, 0, std::move(tx), flags);
  if (!thread) fail("start_pipeline", thread.error());
  struct Got {
    EncodedFrame frame;
    std::uint64_t at_us;
  };
  std::vector<Got> got;
  auto first = rx.recv_blocking(std::chrono::seconds(30));
  if (!first) {
    std::fprintf(stderr, "no frame\n");
    std::exit(1);
  }
  got.push_back({std::move(*first), winshim::sim::desktop_clock_us()});
  const auto start = Clock::now();
  while (ms_since(start) < seconds * 1000) {
    auto f = rx.recv_blocking(std::chrono::seconds(5));
    if (!f) break;
    got.push_back({std::move(*f), winshim::sim::desktop_clock_us()});
  }
  const double elapsed = ms_since(start) / 1000;
  flags.stop->store(true);
  thread->join();

  testkit::H264Decoder decoder;
  std::vector<double> latencies;
  for (auto& g : got) {
    auto pic = decoder.decode(*g.frame.data);
    if (!pic) continue;
    auto stripe = winshim::sim::read_time_stripe([&](UINT x, UINT y) { return int(pic->luma(int(x), int(y))); },
                                                 UINT(pic->width), UINT(pic->height));
    if (g.at_us >= stripe.time_us) latencies.push_back(double(g.at_us - stripe.time_us) / 1000);
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies.empty() ? 0 : latencies[std::size_t(q * double(latencies.size() - 1))]; };
  return {double(got.size() - 1) / elapsed, at(0.5), at(0.95), got.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::printf("%-10s %-34s %12s %10s\n", "size", "stage", "ms/frame", "fps");
  for (Size2 s : {Size2{1920, 1080}, Size2{1280, 720}}) {
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    const double cap = capture_ms(s, 120);
    std::printf("%-10s %-34s %12.3f %10.1f\n", size.c_str(), "capture (copy+overlay+convert)", cap, 1000 / cap);
    const double enc = encode_ms(s, 120, false);
    std::printf("%-10s %-34s %12.3f %10.1f\n", size.c_str(), "encode (feed+drain, openh264)", enc, 1000 / enc);
    const double hw = encode_ms(s, 120, true);
    std::printf("%-10s %-34s %12.3f %10.1f\n", size.c_str(), "encode, hardware stand-in", hw, 1000 / hw);
    const auto p = pipeline(s, seconds);
    std::printf("%-10s %-34s %12s %10.1f   (%zu frames)\n", size.c_str(), "pipeline at 144 fps requested", "-", p.fps,
                p.frames);
    std::printf("%-10s %-34s %12.3f %10s   (p95 %.3f ms)\n", size.c_str(), "capture-to-queue latency, median",
                p.latency_ms_median, "-", p.latency_ms_p95);
  }
  return 0;
}
