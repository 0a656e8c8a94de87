// A small stand-in for TorvexTV-Desktop.exe, built with mingw-w64 and run
// under Wine beside torvex_tray.exe. It writes runtime.json under APPDATA,
// answers /api/features (GET, POST) and /api/quit (POST) on 127.0.0.1, and
// appends one line per event to fake_desktop.log in its own folder.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr DWORD kLifetimeMs = 120'000;  // never outlive a forgotten run

std::mutex log_mutex;
std::wstring log_path;

std::wstring own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  const auto slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

void log_line(const std::string& text) {
  std::lock_guard lock(log_mutex);
  FILE* f = _wfopen(log_path.c_str(), L"ab");
  if (!f) return;
  std::fprintf(f, "%lu %s\n", GetTickCount(), text.c_str());
  std::fclose(f);
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n == 0 || n >= 1024 ? std::wstring{} : std::wstring(value, n);
}

bool write_runtime_json(unsigned port) {
  const std::wstring appdata = env(L"APPDATA");
  if (appdata.empty()) return false;
  const std::wstring folder = appdata + L"\\TorvexTVDesktop";
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring tmp = folder + L"\\runtime.json.tmp";
  const std::wstring final_path = folder + L"\\runtime.json";
  FILE* f = _wfopen(tmp.c_str(), L"wb");
  if (!f) return false;
  std::fprintf(f, "{\"port\": %u}", port);
  std::fclose(f);
  return MoveFileExW(tmp.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

struct Features {
  bool media = false;
  bool stream = false;
};

void send_all(SOCKET s, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const int n = send(s, data.data() + off, static_cast<int>(data.size() - off), 0);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void answer(SOCKET s, int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  head += "Content-Type: application/json\r\nConnection: close\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  send_all(s, head + body);
}

// Reads one request: the request line and the body (by Content-Length).
bool read_request(SOCKET s, std::string& line, std::string& body) {
  std::string data;
  char buf[2048];
  std::size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = recv(s, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > 65536) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  line = data.substr(0, data.find("\r\n"));
  std::size_t length = 0;
  for (std::size_t at = 0; at < end;) {
    const std::size_t next = data.find("\r\n", at);
    const std::string header = data.substr(at, next - at);
    if (_strnicmp(header.c_str(), "content-length:", 15) == 0) length = std::strtoul(header.c_str() + 15, nullptr, 10);
    at = next + 2;
  }
  body = data.substr(end + 4);
  while (body.size() < length) {
    const int n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  body.resize(length);
  return true;
}

// Sets a switch named by `key` from a body such as {"media":true}.
void apply_change(Features& f, const std::string& body) {
  for (auto [key, slot] : {std::pair{"\"media\"", &f.media}, std::pair{"\"stream\"", &f.stream}}) {
    const auto at = body.find(key);
    if (at == std::string::npos) continue;
    *slot = body.find("true", at) != std::string::npos &&
            (body.find("false", at) == std::string::npos || body.find("true", at) < body.find("false", at));
  }
}

}  // namespace

int main() {
  log_path = own_folder() + L"\\fake_desktop.log";
  log_line("start no_browser=" + narrow(env(L"TORVEX_NO_BROWSER")));
  std::thread([] {
    Sleep(kLifetimeMs);
    log_line("lifetime over");
    ExitProcess(3);
  }).detach();

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    log_line("listen failed " + std::to_string(WSAGetLastError()));
    return 2;
  }
  const unsigned port = ntohs(addr.sin_port);
  if (!write_runtime_json(port)) {
    log_line("runtime.json not written");
    return 2;
  }
  log_line("listening " + std::to_string(port));

  Features features;
  for (;;) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    std::string line, body;
    if (!read_request(s, line, body)) {
      closesocket(s);
      continue;
    }
    const std::string method = line.substr(0, line.find(' '));
    const std::string path = line.substr(method.size() + 1, line.find(' ', method.size() + 1) - method.size() - 1);
    log_line("request " + method + " " + path + " " + body);
    if (path == "/api/features" && method == "GET") {
      answer(s, 200,
             std::string("{\"features\":{\"media\":") + (features.media ? "true" : "false") +
                 ",\"stream\":" + (features.stream ? "true" : "false") +
                 "},\"stream\":{\"running\":" + (features.stream ? "true" : "false") + "}}");
    } else if (path == "/api/features" && method == "POST") {
      apply_change(features, body);
      answer(s, 200, "{\"ok\":true}");
    } else if (path == "/api/quit" && method == "POST") {
      answer(s, 200, "{\"ok\":true}");
      closesocket(s);
      log_line("exit on quit");
      WSACleanup();
      return 0;
    } else {
      answer(s, 404, "{\"error\":\"not found\"}");
    }
    closesocket(s);
  }
}
