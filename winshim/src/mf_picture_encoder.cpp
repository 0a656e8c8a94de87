#include "mf_picture_encoder.h"

#include "mf_internal.h"

namespace winshim::mf {

std::optional<PendingOutput> PictureEncoder::encode(const Picture& picture, bool forced) {
  std::lock_guard lock(mutex_);
  if (forced) engine_.force_keyframe();
  const std::uint8_t* luma = picture.bytes.data();
  const std::uint8_t* chroma = luma + picture.pitch * picture.rows;
  std::string error;
  auto out = engine_.encode(luma, picture.pitch, chroma, picture.pitch, picture.time / 10000, &error);
  if (!out) return std::nullopt;
  if (forced && out->keyframe) with_record([](auto& r) { ++r.forced_keyframes; });
  return PendingOutput{std::move(*out), picture.time, picture.duration};
}

}  // namespace winshim::mf
