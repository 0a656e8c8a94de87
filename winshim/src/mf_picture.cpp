#include "mf_picture.h"

#include <mferror.h>

#include <cstring>

#include "winshim/com.h"

namespace winshim::mf {

HRESULT read_picture(IMFSample* sample, UINT32 width, UINT32 height, Picture* out) {
  Ref<IMFMediaBuffer> buffer;
  if (HRESULT hr = sample->GetBufferByIndex(0, buffer.put()); FAILED(hr)) return hr;
  HRESULT result = S_OK;
  BYTE* data = nullptr;
  if (auto two_d = query<IMF2DBuffer>(buffer.get())) {
    LONG pitch = 0;
    DWORD contiguous = 0;
    result = two_d->GetContiguousLength(&contiguous);
    if (SUCCEEDED(result)) result = two_d->Lock2D(&data, &pitch);
    if (SUCCEEDED(result)) {
      out->pitch = static_cast<size_t>(pitch);
      out->rows = pitch > 0 ? contiguous * 2 / (3 * out->pitch) : 0;
      if (out->pitch < width || out->rows < height) {
        result = MF_E_INVALIDMEDIATYPE;
      } else {
        out->bytes.assign(data, data + out->pitch * out->rows * 3 / 2);
      }
      two_d->Unlock2D();
    }
  } else {
    DWORD length = 0;
    result = buffer->Lock(&data, nullptr, &length);
    if (SUCCEEDED(result)) {
      out->pitch = width + (width & 1);
      out->rows = height + (height & 1);
      if (length < out->pitch * out->rows * 3 / 2) {
        result = MF_E_BUFFERTOOSMALL;
      } else {
        out->bytes.assign(data, data + out->pitch * out->rows * 3 / 2);
      }
      buffer->Unlock();
    }
  }
  if (FAILED(result)) return result;
  if (FAILED(sample->GetSampleTime(&out->time))) out->time = 0;
  if (FAILED(sample->GetSampleDuration(&out->duration))) out->duration = 0;
  return S_OK;
}

bool reread_picture(IMFSample* sample, Picture& picture) {
  Ref<IMFMediaBuffer> buffer;
  if (FAILED(sample->GetBufferByIndex(0, buffer.put()))) return false;
  auto two_d = query<IMF2DBuffer>(buffer.get());
  BYTE* now = nullptr;
  LONG pitch = 0;
  // The picture was read from the same buffer: as many bytes are there.
  if (!two_d || FAILED(two_d->Lock2D(&now, &pitch))) return false;
  const size_t size = picture.bytes.size();
  const bool rewritten = std::memcmp(now, picture.bytes.data(), size) != 0;
  if (rewritten) std::memcpy(picture.bytes.data(), now, size);
  two_d->Unlock2D();
  return rewritten;
}

}  // namespace winshim::mf
