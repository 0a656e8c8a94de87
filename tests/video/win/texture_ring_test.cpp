// The NV12 converter's textures while the encoder holds some of them.
#include <gtest/gtest.h>

#include <set>

#include "media_fixture.h"
#include "probes.h"
#include "video/win/convert.h"

namespace torvex::video::win {
namespace {

class TextureRing : public testkit::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    D3D11_TEXTURE2D_DESC desc{64,
                              64,
                              1,
                              1,
                              DXGI_FORMAT_B8G8R8A8_UNORM,
                              {1, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                              0,
                              0};
    ASSERT_EQ(devices_.device->CreateTexture2D(&desc, nullptr, source_.put()), S_OK);
    auto c = Nv12Converter::create(devices_, {64, 64}, 64, 64, 30);
    ASSERT_TRUE(c) << c.error().chain();
    converter_.emplace(std::move(*c));
    converter_->set_in_use([this](ID3D11Texture2D* t) { return held_.count(t) > 0; });
  }
  void TearDown() override {
    converter_.reset();
    source_.reset();
    MediaTest::TearDown();
  }

  ID3D11Texture2D* convert_and_hold() {
    auto out = converter_->convert(source_.get());
    EXPECT_TRUE(out) << out.error().chain();
    if (!out) return nullptr;
    held_.insert(out->get());
    return out->get();
  }

  ComPtr<ID3D11Texture2D> source_;
  std::optional<Nv12Converter> converter_;
  std::set<ID3D11Texture2D*> held_;
};

TEST_F(TextureRing, HeldTexturesAreSkippedAndMoreAreMadeWhenAllAreHeld) {
  ID3D11Texture2D* first = convert_and_hold();
  ID3D11Texture2D* second = convert_and_hold();
  held_.erase(first);
  // The third texture, then the first again: the second is still held.
  ID3D11Texture2D* third = convert_and_hold();
  EXPECT_EQ(convert_and_hold(), first);
  EXPECT_EQ(testkit::ConverterProbe::texture_count(*converter_), 3u);
  // All three held: a fourth is made.
  ID3D11Texture2D* fourth = convert_and_hold();
  EXPECT_EQ(testkit::ConverterProbe::texture_count(*converter_), 4u);
  EXPECT_EQ(std::set<ID3D11Texture2D*>({first, second, third, fourth}).size(), 4u);
  held_.erase(second);
  EXPECT_EQ(convert_and_hold(), second);
}

TEST_F(TextureRing, EveryTextureHeldUpToTheLimitIsAnError) {
  for (std::size_t i = 0; i < Nv12Converter::kMaxTextures; ++i) ASSERT_TRUE(convert_and_hold());
  auto out = converter_->convert(source_.get());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain(), "all 8 NV12 textures are still held by the encoder");
  held_.clear();
  EXPECT_TRUE(converter_->convert(source_.get()));
}

}  // namespace
}  // namespace torvex::video::win
