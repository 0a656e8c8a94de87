// Named mutexes shared across processes: a named mutex is a lock file in the
// object folder; the process whose handle holds the file's lock created it,
// later openers find it locked and get ERROR_ALREADY_EXISTS. The lock goes
// with the creator's handle (or process).
#include <windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tray_text.h"
#include "winshim/sim/core.h"
#include "winshim/sim/process.h"
#include "win32_failure.h"

namespace {

class MutexObject final : public winshim::HandleObject {
 public:
  explicit MutexObject(int fd) : fd_(fd) {}
  MutexObject(const MutexObject&) = delete;
  MutexObject& operator=(const MutexObject&) = delete;
  ~MutexObject() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;  // -1 for an unnamed mutex
};

// A file name for any object name: letters and digits kept, every other byte
// as %XX.
std::string file_name_for(const std::wstring& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "mutex-";
  for (unsigned char c : winshim::tray::to_utf8(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool make_dirs(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

namespace winshim::sim::process {

std::string object_dir() {
  if (const char* dir = std::getenv("WINSHIM_OBJECT_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp/winshim-objects-" + std::to_string(::getuid());
}

}  // namespace winshim::sim::process

extern "C" {

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR name) {
  if (winshim::injected_win32_failure("CreateMutexW")) return nullptr;
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_SUCCESS);
    return winshim::register_handle(new MutexObject(-1));
  }
  const std::string dir = winshim::sim::process::object_dir();
  if (!make_dirs(dir)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string path = dir + "/" + file_name_for(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const bool created = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  HANDLE h = winshim::register_handle(new MutexObject(fd));
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return h;
}

}  // extern "C"
