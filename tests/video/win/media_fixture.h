// Test support: COM, Media Foundation and a stand-in device for encoder tests.
#pragma once

#include <windows.h>
#include <combaseapi.h>
#include <d3d11.h>
#include <mfapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "common/com_ptr.h"
#include "video/win/device.h"
#include "winshim/sim.h"

namespace torvex::video::win::testkit {

// The luma value the test pictures have at (x, y) in picture `frame`.
inline std::uint8_t pattern_luma(int x, int y, int frame) {
  return static_cast<std::uint8_t>(16 + (x / 8 * 24 + y / 8 * 16 + frame * 5) % 200);
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winshim::sim::reset();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
    auto d = video::win::create_d3d_device();
    ASSERT_TRUE(d) << d.error().chain();
    devices_ = std::move(*d);
  }
  void TearDown() override {
    devices_ = {};
    MFShutdown();
    CoUninitialize();
    winshim::sim::reset();
  }

  static void configure(const std::function<void(winshim::sim::media::Options&)>& change) {
    winshim::sim::media::Options o;
    change(o);
    winshim::sim::media::configure(o);
  }

  // An NV12 texture (even size) holding the test pattern of `frame`.
  ComPtr<ID3D11Texture2D> nv12_texture(UINT width, UINT height, int frame) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 3 / 2);
    for (UINT y = 0; y < height; ++y)
      for (UINT x = 0; x < width; ++x) bytes[y * width + x] = pattern_luma(int(x), int(y), frame);
    for (UINT i = width * height; i < bytes.size(); i += 2) {
      bytes[i] = 110;
      bytes[i + 1] = 150;
    }
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    D3D11_SUBRESOURCE_DATA init{bytes.data(), width, 0};
    ComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(devices_.device->CreateTexture2D(&desc, &init, texture.put()), S_OK);
    return texture;
  }

  video::win::DevicePair devices_;
};

}  // namespace torvex::video::win::testkit
