// D3DCompile of the stand-in: it knows the host's pointer shader, by source
// name and entry point, and hands out byte code that names the C++ stage
// (d3d_raster.cpp) standing in for it.
#include <d3dcompiler.h>

#include <cstring>
#include <string>
#include <string_view>

#include "d3d_internal.h"

namespace winshim::gfx {
namespace {

constexpr char kTag[4] = {'W', 'S', 'H', 'D'};

class Blob final : public Object<Blob, ID3D10Blob> {
 public:
  explicit Blob(std::string bytes) : bytes_(std::move(bytes)) {}
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  std::string bytes_;
};

std::string byte_code(Program program) {
  std::string code(kTag, sizeof kTag);
  auto v = static_cast<std::uint32_t>(program);
  code.append(reinterpret_cast<const char*>(&v), sizeof v);
  return code;
}

}  // namespace

constexpr HRESULT kCompileError = E_FAIL;  // what the compiler returns for errors in the source

std::optional<Program> program_of(const void* code, SIZE_T length, bool vertex) {
  if (!code || length != sizeof kTag + sizeof(std::uint32_t) || std::memcmp(code, kTag, sizeof kTag) != 0)
    return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, static_cast<const char*>(code) + sizeof kTag, sizeof v);
  auto program = static_cast<Program>(v);
  if (program == Program::CursorVertex && vertex) return program;
  if (program == Program::CursorPixel && !vertex) return program;
  return std::nullopt;
}

}  // namespace winshim::gfx

HRESULT WINAPI D3DCompile(LPCVOID source, SIZE_T size, LPCSTR source_name, const D3D_SHADER_MACRO*, ID3DInclude*,
                          LPCSTR entry, LPCSTR target, UINT, UINT, ID3DBlob** code, ID3DBlob** errors) {
  using winshim::gfx::Blob;
  using winshim::gfx::kCompileError;
  using winshim::gfx::Program;
  if (code) *code = nullptr;
  if (errors) *errors = nullptr;
  auto error = [&](std::string text, HRESULT hr) {
    if (errors) *errors = new Blob(std::move(text));
    return hr;
  };
  if (!source || !entry || !target || !code) return E_INVALIDARG;
  std::string name = source_name ? source_name : "";
  if (auto hr = winshim::sim::injected_failure("D3DCompile"))
    return error(name + ": error X3000: compilation refused", *hr);
  if (winshim::gfx::take_omission("D3DCompile")) return S_OK;

  std::string_view text(static_cast<const char*>(source), size);
  std::string_view e(entry), t(target);
  if (name != "cursor.hlsl") return error(name + "(1,1): error X3000: unknown shader source", kCompileError);
  if (text.find(std::string(e) + "(") == std::string_view::npos)
    return error(name + ": error X3501: '" + std::string(e) + "': entrypoint not found", kCompileError);
  std::optional<Program> program;
  if (e == "vs_main" && t == "vs_4_0") program = Program::CursorVertex;
  if (e == "ps_main" && t == "ps_4_0") program = Program::CursorPixel;
  if (!program)
    return error(name + ": error X3502: '" + std::string(e) + "' cannot be compiled for " + std::string(t),
                 kCompileError);
  *code = new Blob(winshim::gfx::byte_code(*program));
  return S_OK;
}
