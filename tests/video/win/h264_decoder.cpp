#include "h264_decoder.h"

#include <wels/codec_api.h>

#include <stdexcept>

namespace torvex::video::win::testkit {

H264Decoder::H264Decoder() {
  if (WelsCreateDecoder(&decoder_) != 0 || !decoder_) throw std::runtime_error("WelsCreateDecoder failed");
  int quiet = WELS_LOG_QUIET;
  decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  if (decoder_->Initialize(&param) != 0) throw std::runtime_error("decoder Initialize failed");
}

H264Decoder::~H264Decoder() {
  if (decoder_) {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
}

std::optional<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> au) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  DECODING_STATE state = decoder_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  if (state != dsErrorFree) {
    ++errors_;
    return std::nullopt;
  }
  if (info.iBufferStatus != 1) return std::nullopt;
  DecodedPicture pic;
  pic.width = info.UsrData.sSystemBuffer.iWidth;
  pic.height = info.UsrData.sSystemBuffer.iHeight;
  const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
  const int cw = (pic.width + 1) / 2, ch = (pic.height + 1) / 2;
  for (int r = 0; r < pic.height; ++r) pic.y.insert(pic.y.end(), planes[0] + r * ys, planes[0] + r * ys + pic.width);
  for (int r = 0; r < ch; ++r) {
    pic.u.insert(pic.u.end(), planes[1] + r * cs, planes[1] + r * cs + cw);
    pic.v.insert(pic.v.end(), planes[2] + r * cs, planes[2] + r * cs + cw);
  }
  return pic;
}

std::vector<int> nal_types(std::span<const std::uint8_t> s) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      types.push_back(s[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

}  // namespace torvex::video::win::testkit
