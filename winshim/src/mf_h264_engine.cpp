#include "mf_h264_engine.h"

#include <wels/codec_api.h>

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace winshim::mf {
namespace {

// Skips the 3- or 4-byte start code in front of a NAL unit.
size_t start_code_length(const uint8_t* nal, size_t size) {
  if (size >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) return 4;
  if (size >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) return 3;
  return 0;
}

bool is_parameter_set(const uint8_t* nal, size_t size) {
  size_t sc = start_code_length(nal, size);
  if (sc == 0 || sc >= size) return false;
  int type = nal_type(nal[sc]);
  return type == 7 || type == 8;
}

// Appends every NAL unit of `info`, optionally without SPS/PPS.
void collect(const SFrameBSInfo& info, bool keep_parameter_sets, std::vector<uint8_t>& out) {
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    const uint8_t* p = layer.pBsBuf;
    for (int n = 0; n < layer.iNalCount; ++n) {
      size_t len = static_cast<size_t>(layer.pNalLengthInByte[n]);
      if (keep_parameter_sets || !is_parameter_set(p, len)) out.insert(out.end(), p, p + len);
      p += len;
    }
  }
}

// Cores this process may run on (its affinity), at most 4.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 4);
}

}  // namespace

H264Engine::~H264Engine() {
  if (encoder_) {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
}

std::string H264Engine::open(const EngineConfig& config) {
  if (encoder_) return "engine already open";
  if (config.width < kMinEngineSize || config.height < kMinEngineSize) return "picture smaller than 16x16";
  if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
    encoder_ = nullptr;
    return "WelsCreateSVCEncoder failed";
  }
  int quiet = WELS_LOG_QUIET;
  encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt p;
  encoder_->GetDefaultParams(&p);
  const float fps = static_cast<float>(config.fps == 0 ? 1 : config.fps);
  const int bitrate = static_cast<int>(std::min<uint32_t>(config.bitrate_bps, 0x7fffffff));
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(config.width);
  p.iPicHeight = static_cast<int>(config.height);
  p.fMaxFrameRate = fps;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = config.gop;
  p.iMultipleThreadIdc = 1;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = fps;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (config.fast) {
    const int threads = usable_cores();
    // Real-time usage: the screen-content tools cost more than they save here.
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.iMultipleThreadIdc = threads;
    p.bEnableSceneChangeDetect = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableDenoise = false;
    if (threads > 1) {
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    }
  }
  if (int rc = encoder_->InitializeExt(&p); rc != 0) {
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
    return "InitializeExt failed (" + std::to_string(rc) + ")";
  }
  int format = videoFormatI420;
  encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  SFrameBSInfo info{};
  if (encoder_->EncodeParameterSets(&info) == 0) collect(info, true, parameter_sets_);
  config_ = config;
  return {};
}

void H264Engine::set_bitrate(uint32_t bps) {
  config_.bitrate_bps = bps;
  if (!encoder_) return;
  SBitrateInfo info{SPATIAL_LAYER_ALL, static_cast<int>(std::min<uint32_t>(bps, 0x7fffffff))};
  encoder_->SetOption(ENCODER_OPTION_BITRATE, &info);
}

std::optional<EngineOutput> H264Engine::encode(const uint8_t* luma, size_t luma_pitch, const uint8_t* chroma,
                                               size_t chroma_pitch, int64_t time_ms, std::string* error) {
  if (!encoder_) {
    if (error) *error = "engine not open";
    return std::nullopt;
  }
  const size_t cw = (config_.width + 1) / 2, ch = (config_.height + 1) / 2;
  u_.resize(cw * ch);
  v_.resize(cw * ch);
  for (size_t y = 0; y < ch; ++y) {
    const uint8_t* row = chroma + y * chroma_pitch;
    for (size_t x = 0; x < cw; ++x) {
      u_[y * cw + x] = row[2 * x];
      v_[y * cw + x] = row[2 * x + 1];
    }
  }
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(config_.width);
  pic.iPicHeight = static_cast<int>(config_.height);
  pic.iStride[0] = static_cast<int>(luma_pitch);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(cw);
  pic.pData[0] = const_cast<uint8_t*>(luma);
  pic.pData[1] = u_.data();
  pic.pData[2] = v_.data();
  pic.uiTimeStamp = time_ms;
  if (force_keyframe_) {
    encoder_->ForceIntraFrame(true);
    force_keyframe_ = false;
  }
  SFrameBSInfo info{};
  if (int rc = encoder_->EncodeFrame(&pic, &info); rc != 0) {
    if (error) *error = "EncodeFrame failed (" + std::to_string(rc) + ")";
    return std::nullopt;
  }
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return std::nullopt;
  EngineOutput out;
  out.keyframe = info.eFrameType == videoFrameTypeIDR;
  collect(info, config_.inline_parameter_sets, out.data);
  return out;
}

}  // namespace winshim::mf
