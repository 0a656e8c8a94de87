#pragma once
// Where the browser test page is served from.

#include <filesystem>
#include <optional>

namespace torvex::net::signal {

// The running program's path, when the system reports one.
std::optional<std::filesystem::path> current_exe_path();

// The first of "web", <exe folder>/web and <exe folder>/../../web (kept
// literally) whose "index.html" is a regular file, links followed; the exe
// candidates only when `exe_path` is given and has a parent folder. Logs
// "serving test page from ..." for the folder taken, or the warning that
// there is none.
std::optional<std::filesystem::path> find_test_page_dir(const std::optional<std::filesystem::path>& exe_path);

}  // namespace torvex::net::signal
