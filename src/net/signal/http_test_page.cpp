#include "net/signal/http_test_page.h"

#include <windows.h>
#include <libloaderapi.h>

#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"

namespace torvex::net::signal {
namespace {

constexpr std::string_view kTarget = log::target::kSignal;

std::string display(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

bool holds_index(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "index.html", ec);
}

}  // namespace

std::optional<std::filesystem::path> current_exe_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 4);  // cut short: try a larger buffer
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_test_page_dir(const std::optional<std::filesystem::path>& exe_path) {
  std::vector<std::filesystem::path> candidates{"web"};
  if (exe_path && exe_path->has_parent_path()) {
    const auto folder = exe_path->parent_path();
    candidates.push_back(folder / "web");
    candidates.push_back(folder / ".." / ".." / "web");
  }
  for (const auto& dir : candidates) {
    if (holds_index(dir)) {
      TLOG_INFO(kTarget, "serving test page from {}", display(dir));
      return dir;
    }
  }
  TLOG_WARN(kTarget,
            "no ./web directory found - the browser test page will 404. Run from the stream-host folder, or use "
            "`cmake --build build --target torvex_stream_host && build/src/torvex_stream_host`.");
  return std::nullopt;
}

}  // namespace torvex::net::signal
