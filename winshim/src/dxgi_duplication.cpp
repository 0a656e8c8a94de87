// Output duplication over the simulated desktop.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>

#include "d3d_internal.h"
#include "image_rotation.h"

// SendInput's stand-in moves the same pointer when it is part of the build.
#if __has_include("winshim/sim/input.h")
#include "winshim/sim/input.h"
#define WINSHIM_POINTER_FROM_INPUT 1
#endif

namespace winshim::gfx {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefresh = std::chrono::nanoseconds(1'000'000'000 / 60);

struct Desktop;
Clock::time_point tick_time(const Desktop& d, std::uint64_t tick);

LONGLONG qpc_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

sim::PointerShape default_arrow() {
  sim::PointerShape s{DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 32, 32, 128, {0, 0}, {}};
  s.bytes.assign(32 * 128, 0);
  for (UINT y = 0; y < 20; ++y)
    for (UINT x = 0; x <= y * 3 / 5 && x < 12; ++x) {
      bool edge = x == 0 || x == y * 3 / 5 || x == 11 || y == 19;
      std::uint8_t v = edge ? 0 : 255;
      std::uint8_t* p = s.bytes.data() + y * 128 + x * 4;
      p[0] = v, p[1] = v, p[2] = v, p[3] = 255;
    }
  return s;
}

struct Picture {
  std::vector<std::uint8_t> bgra;
  std::uint64_t presents = 0;
  LONGLONG present_qpc = 0;
};

// The state every duplication reads, behind one lock.
struct Desktop {
  std::mutex mutex;
  std::condition_variable changed;
  sim::DesktopMode mode = sim::DesktopMode::Animated;
  Clock::time_point epoch = Clock::now();
  std::map<UINT, Picture> pictures;  // manual mode, by output
  sim::Pointer pointer{};
  std::uint64_t mouse_updates = 0;
  LONGLONG mouse_qpc = 0;
  sim::PointerShape shape;
  std::uint64_t shape_updates = 0;
  std::uint64_t generation = 0;  // raised by lose_access
  std::function<void(int)> acquire_hook;
  int acquire_calls = 0;
  std::set<UINT> duplicated;  // outputs with a live duplication (live objects outlast a reset)
  bool first_frame_presents = true;

  // Takes over a pointer move made through SendInput as a mouse update.
  void follow_input() {
#if defined(WINSHIM_POINTER_FROM_INPUT)
    POINT p = sim::input::pointer();
    if (p.x != pointer.x || p.y != pointer.y) {
      pointer.x = p.x;
      pointer.y = p.y;
      ++mouse_updates;
      mouse_qpc = qpc_of(Clock::now());
    }
#endif
  }

  void restart() {
    mode = sim::DesktopMode::Animated;
    epoch = Clock::now();
    pictures.clear();
    pointer = {960, 540, true};  // the centre of the default display
    mouse_updates = 0;
    mouse_qpc = qpc_of(Clock::now());
    shape = default_arrow();
    shape_updates = 0;
    ++generation;
    acquire_hook = nullptr;
    acquire_calls = 0;
    first_frame_presents = true;
  }
};

Clock::time_point tick_time(const Desktop& d, std::uint64_t tick) {
  return d.epoch + std::chrono::duration_cast<Clock::duration>(kRefresh * static_cast<long>(tick));
}

Desktop& desktop() {
  static Desktop d;
  static const bool ready = [] {
    d.restart();
    sim::on_reset([] {
      std::lock_guard lock(d.mutex);
      d.restart();
      d.changed.notify_all();
    });
    return true;
  }();
  (void)ready;
  return d;
}

class Duplication final : public Object<Duplication, IDXGIOutputDuplication> {
 public:
  // Made with `d` locked.
  Duplication(Device* device, Output& output, Desktop& d)
      : device_(as_d3d(device)),
        index_(output.index()),
        rect_(output.display().desktop),
        rotation_(output.display().rotation),
        generation_(d.generation) {
    D3D11_TEXTURE2D_DESC desc{width(),
                              height(),
                              1,
                              1,
                              DXGI_FORMAT_B8G8R8A8_UNORM,
                              {1, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                              0,
                              0};
    frame_ = adopt(new Texture(device, desc));
    if (!d.first_frame_presents) {
      // The desktop as it is counts as seen; the first frame still holds it.
      seen_presents_ = current_presents(d, Clock::now());
      revoked_ = true;
    }
  }
  ~Duplication() override {
    auto& d = desktop();
    std::lock_guard lock(d.mutex);
    d.duplicated.erase(index_);
  }

  void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    *desc = {};
    desc->ModeDesc = {width(),
                      height(),
                      {60, 1},
                      DXGI_FORMAT_B8G8R8A8_UNORM,
                      DXGI_MODE_SCANLINE_ORDER_PROGRESSIVE,
                      DXGI_MODE_SCALING_UNSPECIFIED};
    desc->Rotation = rotation_;
    desc->DesktopImageInSystemMemory = FALSE;
  }

  HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT timeout_ms, DXGI_OUTDUPL_FRAME_INFO* info,
                                             IDXGIResource** resource) override {
    if (!info || !resource) return E_INVALIDARG;
    *resource = nullptr;
    auto& d = desktop();
    std::function<void(int)> hook;
    int call = 0;
    {
      std::lock_guard lock(d.mutex);
      hook = d.acquire_hook;
      call = d.acquire_calls++;
    }
    if (hook) hook(call);
    if (auto hr = sim::injected_failure("IDXGIOutputDuplication::AcquireNextFrame")) return *hr;

    std::unique_lock lock(d.mutex);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint64_t presents = 0;
    for (;;) {
      if (HRESULT removed = device()->removed_acquire_answer(); FAILED(removed)) return removed;
      if (generation_ != d.generation) return DXGI_ERROR_ACCESS_LOST;
      if (held_) return DXGI_ERROR_INVALID_CALL;
      d.follow_input();
      auto now = Clock::now();
      presents = current_presents(d, now);
      if (presents != seen_presents_ || d.mouse_updates != seen_mouse_ || d.shape_updates != seen_shape_) break;
      if (now >= deadline) return DXGI_ERROR_WAIT_TIMEOUT;
      auto until = deadline;
      if (d.mode == sim::DesktopMode::Animated) until = std::min(until, tick_time(d, presents + 1));
      d.changed.wait_until(lock, until);
    }

    *info = {};
    if (presents == seen_presents_ && revoked_) present_picture(d, presents);  // the desktop as it still is
    revoked_ = false;
    if (presents != seen_presents_) {
      info->AccumulatedFrames = seen_presents_ == kNever ? 1u : static_cast<UINT>(presents - seen_presents_);
      info->LastPresentTime.QuadPart = present_picture(d, presents);
      seen_presents_ = presents;
    }
    // The position is that of the shape's top-left corner: the pointer (its
    // hot spot) less the hot spot, in this output's pixels.
    if (d.mouse_updates != seen_mouse_) {
      info->LastMouseUpdateTime.QuadPart = d.mouse_qpc;
      info->PointerPosition.Position = {d.pointer.x - d.shape.hot_spot.x - rect_.left,
                                        d.pointer.y - d.shape.hot_spot.y - rect_.top};
      bool inside = d.pointer.x >= rect_.left && d.pointer.x < rect_.right && d.pointer.y >= rect_.top &&
                    d.pointer.y < rect_.bottom;
      info->PointerPosition.Visible = d.pointer.visible && inside ? TRUE : FALSE;
      seen_mouse_ = d.mouse_updates;
    }
    if (d.shape_updates != seen_shape_) {
      shape_ = d.shape;
      info->PointerShapeBufferSize = static_cast<UINT>(shape_.bytes.size());
      seen_shape_ = d.shape_updates;
    }
    held_ = true;
    if (!take_omission("IDXGIOutputDuplication::AcquireNextFrame"))
      *resource = static_cast<IDXGIResource*>(frame_.share());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT size, void* buffer, UINT* required,
                                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) override {
    if (auto hr = sim::injected_failure("IDXGIOutputDuplication::GetFramePointerShape")) return *hr;
    if (!held_ || !required || !info) return DXGI_ERROR_INVALID_CALL;
    *required = static_cast<UINT>(shape_.bytes.size());
    if (size < shape_.bytes.size() || (!buffer && !shape_.bytes.empty())) return DXGI_ERROR_MORE_DATA;
    if (!shape_.bytes.empty()) std::memcpy(buffer, shape_.bytes.data(), shape_.bytes.size());
    *info = {shape_.type, shape_.width, shape_.height, shape_.pitch, shape_.hot_spot};
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
    bool was_held = std::exchange(held_, false);
    // The surface goes back to the system: what the program reads of it from now on is not the desktop.
    if (was_held) revoke_frame();
    if (auto hr = sim::injected_failure("IDXGIOutputDuplication::ReleaseFrame")) return *hr;
    return was_held ? S_OK : DXGI_ERROR_INVALID_CALL;
  }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  static constexpr std::uint8_t kRevoked = sim::kReleasedFrameByte;

  Device* device() const { return static_cast<Device*>(device_.get()); }
  // The image's size: the desktop's, un-rotated.
  UINT width() const { return sideways() ? desktop_height() : desktop_width(); }
  UINT height() const { return sideways() ? desktop_width() : desktop_height(); }
  UINT desktop_width() const { return static_cast<UINT>(rect_.right - rect_.left); }
  UINT desktop_height() const { return static_cast<UINT>(rect_.bottom - rect_.top); }
  bool sideways() const { return turns() % 2 == 1; }
  // Clockwise quarter turns from the image to the desktop.
  unsigned turns() const {
    return rotation_ >= DXGI_MODE_ROTATION_ROTATE90 && rotation_ <= DXGI_MODE_ROTATION_ROTATE270
               ? unsigned(rotation_ - DXGI_MODE_ROTATION_IDENTITY)
               : 0u;
  }
  // Puts a desktop-orientation picture into the frame texture, turned back.
  void put_desktop(const std::uint8_t* bgra, std::size_t pitch) {
    Texture& t = *frame_.get();
    turn_clockwise({const_cast<std::uint8_t*>(bgra), pitch, desktop_width(), desktop_height()},
                   {t.plane(0), t.pitch(), width(), height()}, 4 - turns());
  }

  // Scribbles over every eighth row (the first included), cheap enough for the 60 Hz desktop.
  void revoke_frame() {
    Texture& t = *frame_.get();
    for (UINT y = 0; y < height(); y += 8) std::memset(t.plane(0) + std::size_t{y} * t.pitch(), kRevoked, t.pitch());
    revoked_ = true;
  }

  std::uint64_t current_presents(Desktop& d, Clock::time_point now) const {
    if (d.mode == sim::DesktopMode::Manual) return d.pictures[index_].presents;
    return static_cast<std::uint64_t>((now - d.epoch) / kRefresh);
  }

  // Puts the picture of present number `presents` into the frame texture;
  // returns its present time.
  LONGLONG present_picture(Desktop& d, std::uint64_t presents) {
    Texture& t = *frame_.get();
    if (d.mode == sim::DesktopMode::Animated) {
      auto when = tick_time(d, presents);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
      const bool turned = turns() != 0;
      if (turned) upright_.resize(std::size_t{desktop_width()} * desktop_height() * 4);
      sim::render_test_picture(presents, static_cast<std::uint64_t>(us.count()), turned ? upright_.data() : t.plane(0),
                               turned ? desktop_width() * 4 : t.pitch(), desktop_width(), desktop_height());
      if (turned) put_desktop(upright_.data(), desktop_width() * 4);
      return std::max<LONGLONG>(qpc_of(when), 1);
    }
    Picture& p = d.pictures[index_];
    if (p.bgra.size() == t.size()) {
      put_desktop(p.bgra.data(), std::size_t{desktop_width()} * 4);
    } else {
      for (std::size_t i = 0; i < t.size(); i += 4) t.bytes()[i + 3] = 255;
    }
    return std::max<LONGLONG>(p.present_qpc, 1);
  }

  Ref<ID3D11Device> device_;
  UINT index_;
  RECT rect_;
  DXGI_MODE_ROTATION rotation_;
  std::vector<std::uint8_t> upright_;  // the animated desktop before it is turned back
  std::uint64_t generation_;
  Ref<Texture> frame_;
  bool held_ = false;
  bool revoked_ = false;
  std::uint64_t seen_presents_ = kNever;
  std::uint64_t seen_mouse_ = kNever;
  std::uint64_t seen_shape_ = kNever;
  sim::PointerShape shape_;
};

}  // namespace

HRESULT Output::DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("IDXGIOutput1::DuplicateOutput", &omit)) return *hr;
  Device* d = device_of(device);
  if (!d) return E_INVALIDARG;
  // The DXGI_ERROR page: after DXGI_ERROR_DEVICE_REMOVED the device must be made anew.
  if (FAILED(d->GetDeviceRemovedReason())) return DXGI_ERROR_DEVICE_REMOVED;
  // An output that left the display set (a monitor unplugged) cannot be
  // duplicated; the SDK names no code for it, the stand-in answers with the
  // one for a desktop it cannot duplicate.
  if (!attached()) return DXGI_ERROR_UNSUPPORTED;
  if (omit) return S_OK;
  auto& desk = desktop();
  std::lock_guard lock(desk.mutex);
  // As on Windows: a program that already duplicates this output gets E_INVALIDARG.
  if (!desk.duplicated.insert(index()).second) return E_INVALIDARG;
  *out = new Duplication(d, *this, desk);
  return S_OK;
}

void wake_duplications() {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.changed.notify_all();
}

// Display-set changes are mode changes: duplications made before lose access.
void displays_changed() {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  ++d.generation;
  d.changed.notify_all();
}

}  // namespace winshim::gfx

namespace winshim::sim {

using gfx::desktop;

void set_desktop_mode(DesktopMode mode) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.mode = mode;
  d.changed.notify_all();
}

void present_desktop(std::vector<std::uint8_t> bgra, UINT output) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  auto& p = d.pictures[output];
  p.bgra = std::move(bgra);
  ++p.presents;
  p.present_qpc = gfx::qpc_of(gfx::Clock::now());
  d.changed.notify_all();
}

void present_solid(std::uint8_t b, std::uint8_t g, std::uint8_t r, UINT output) {
  auto all = displays();
  if (output >= all.size()) return;
  const RECT& rc = all[output].desktop;
  std::size_t pixels = std::size_t(rc.right - rc.left) * std::size_t(rc.bottom - rc.top);
  std::vector<std::uint8_t> bgra(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    bgra[i * 4] = b, bgra[i * 4 + 1] = g, bgra[i * 4 + 2] = r, bgra[i * 4 + 3] = 255;
  }
  present_desktop(std::move(bgra), output);
}

void set_pointer(LONG x, LONG y, bool visible) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.pointer = {x, y, visible};
#if defined(WINSHIM_POINTER_FROM_INPUT)
  input::set_pointer({x, y});
#endif
  ++d.mouse_updates;
  d.mouse_qpc = gfx::qpc_of(gfx::Clock::now());
  d.changed.notify_all();
}

Pointer pointer() {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.follow_input();
  return d.pointer;
}

void set_pointer_shape(PointerShape shape) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.shape = std::move(shape);
  ++d.shape_updates;
  // A new shape is a mouse update too: the frame that carries it has a
  // LastMouseUpdateTime and the position.
  ++d.mouse_updates;
  d.mouse_qpc = gfx::qpc_of(gfx::Clock::now());
  d.changed.notify_all();
}

void lose_access() { gfx::displays_changed(); }

void set_first_frame_presents(bool presents) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.first_frame_presents = presents;
}

void on_acquire(std::function<void(int call)> hook) {
  auto& d = desktop();
  std::lock_guard lock(d.mutex);
  d.acquire_hook = std::move(hook);
}

}  // namespace winshim::sim
