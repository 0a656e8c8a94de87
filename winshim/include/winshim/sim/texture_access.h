// CPU access to the memory of stand-in textures, for other parts of the
// stand-in (Media Foundation surface buffers) and for tests.
#pragma once

#include <windows.h>
#include <dxgiformat.h>

#include <cstdint>
#include <optional>

struct ID3D11Texture2D;

namespace winshim::sim {

struct TexturePlane {
  std::uint8_t* data;
  std::uint32_t pitch;      // bytes from one row to the next
  std::uint32_t row_bytes;  // bytes of a row in use
  std::uint32_t rows;
};

// B8G8R8A8 / R8G8B8A8 textures have one plane of 4-byte pixels; NV12 has the
// luma plane (one byte a pixel) and the chroma plane (Cb, Cr pairs, half the
// rows; rows as long as the luma rows).
struct TextureImage {
  DXGI_FORMAT format;
  std::uint32_t width;
  std::uint32_t height;
  int plane_count;
  TexturePlane planes[2];
};

// The memory of a stand-in texture, or nothing for another object. The
// pointers stay valid while the texture lives.
std::optional<TextureImage> texture_image(ID3D11Texture2D* texture);

}  // namespace winshim::sim
