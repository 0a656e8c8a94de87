// Winsock over the system's BSD sockets.
#include <winsock2.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "winshim/sim/core.h"

namespace {

int fd_of(SOCKET s) { return static_cast<int>(s); }

// A blocking socket whose receive or send time-out ran out reports a
// time-out, as Winsock does; a non-blocking one reports "would block".
void map_timeout(SOCKET s) {
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && !(::fcntl(fd_of(s), F_GETFL) & O_NONBLOCK)) errno = ETIMEDOUT;
}

}  // namespace

extern "C" {

int WINAPI WSAStartup(WORD version, LPWSADATA data) {
  if (auto hr = winshim::sim::injected_failure("WSAStartup")) return HRESULT_CODE(*hr);
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wVersion = version;
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  return 0;
}

int WINAPI WSACleanup() { return 0; }

int WINAPI WSAGetLastError() {
  switch (errno) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

int WINAPI closesocket(SOCKET s) { return ::close(fd_of(s)) == 0 ? 0 : SOCKET_ERROR; }

}  // extern "C"

int WINAPI connect(SOCKET s, const sockaddr* name, int namelen) {
  if (auto hr = winshim::sim::injected_failure("connect")) {
    errno = HRESULT_CODE(*hr) == WSAEINTR ? EINTR : ECONNREFUSED;
    return SOCKET_ERROR;
  }
  if (name == nullptr || namelen < 0) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  return ::connect(fd_of(s), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : SOCKET_ERROR;
}

int WINAPI send(SOCKET s, const char* buf, int len, int flags) {
  if (auto hr = winshim::sim::injected_failure("send")) {
    errno = HRESULT_CODE(*hr) == WSAEINTR ? EINTR : ECONNRESET;
    return SOCKET_ERROR;
  }
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  const ssize_t n =
      ::send(fd_of(s), static_cast<const void*>(buf), static_cast<std::size_t>(len), flags | MSG_NOSIGNAL);
  if (n < 0) map_timeout(s);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int WINAPI recv(SOCKET s, char* buf, int len, int flags) {
  if (auto hr = winshim::sim::injected_failure("recv")) {
    errno = HRESULT_CODE(*hr) == WSAESHUTDOWN ? ESHUTDOWN : HRESULT_CODE(*hr) == WSAEINTR ? EINTR : ECONNRESET;
    return SOCKET_ERROR;
  }
  if (len < 0) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  const ssize_t n = ::recv(fd_of(s), static_cast<void*>(buf), static_cast<std::size_t>(len), flags);
  if (n < 0) map_timeout(s);
  return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int WINAPI setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  if (auto hr = winshim::sim::injected_failure("setsockopt")) {
    (void)hr;
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
    if (value == nullptr || length < static_cast<int>(sizeof(DWORD))) {
      errno = EFAULT;
      return SOCKET_ERROR;
    }
    DWORD ms = 0;
    std::memcpy(&ms, value, sizeof ms);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return ::setsockopt(fd_of(s), level, name, static_cast<const void*>(&tv), sizeof tv) == 0 ? 0 : SOCKET_ERROR;
  }
  return ::setsockopt(fd_of(s), level, name, static_cast<const void*>(value), static_cast<socklen_t>(length)) == 0
             ? 0
             : SOCKET_ERROR;
}
