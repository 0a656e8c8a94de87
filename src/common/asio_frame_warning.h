#pragma once

// Asio's coroutine frames come from its recycling allocator (::operator new
// of whole chunks) and go back to it through the frame's operator delete.
// Once GCC 12 has inlined both into a coroutine it takes the pair for a
// mismatch: a false -Wmismatched-new-delete. Put these two around the
// definition of a coroutine it is reported for, and nowhere else.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#define TORVEX_ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define TORVEX_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define TORVEX_ASIO_FRAME_WARNING_OFF
#define TORVEX_ASIO_FRAME_WARNING_ON
#endif
