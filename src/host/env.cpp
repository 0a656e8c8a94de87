#include "host/env.h"

#include "common/utf8.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <cstdlib>
#endif

namespace torvex::host {

EnvValue read_env(const char* name) {
  EnvValue out;
#ifdef _WIN32
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    // An empty value reports 0 as well, but without ERROR_ENVVAR_NOT_FOUND.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return out;
    out.state = EnvValue::State::set;
    return out;
  }
  std::vector<wchar_t> buffer;
  while (size > buffer.size()) {  // the value may grow between the calls
    buffer.resize(size);
    size = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
  }
  out.value = utf16_to_utf8(std::wstring_view(buffer.data(), size), LoneSurrogate::Keep);
#else
  const char* raw = std::getenv(name);
  if (raw == nullptr) return out;
  out.value = raw;
#endif
  out.state = is_valid_utf8(out.value) ? EnvValue::State::set : EnvValue::State::not_unicode;
  return out;
}

}  // namespace torvex::host
