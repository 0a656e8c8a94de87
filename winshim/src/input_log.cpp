// Lines of the input log:
//   mouse dx=<dx> dy=<dy> data=<mouseData> flags=0x<hex> x=<px> y=<py>
//   key vk=<wVk> scan=0x<hex> flags=0x<hex> x=<px> y=<py>
//   pad serial=<n> buttons=0x<hex> lt=<n> rt=<n> lx=<n> ly=<n> rx=<n> ry=<n>
// The variable is read at every record, so it can be set or changed at any time.
#include "input_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace winshim::detail {
namespace {

std::mutex g_mutex;

// Opened for each line, so that a file removed or replaced by the reader is
// written anew.
void write_line(const char* line) {
  const char* path = std::getenv("WINSHIM_INPUT_LOG");
  if (!path || !*path) return;
  std::lock_guard lock(g_mutex);
  std::FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fputs(line, f);
  std::fputc('\n', f);
  std::fclose(f);
}

std::int16_t i16_at(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

}  // namespace

void log_input(const INPUT& record, POINT pointer) {
  char line[160];
  if (record.type == INPUT_MOUSE) {
    const MOUSEINPUT& mi = record.mi;
    std::snprintf(line, sizeof line, "mouse dx=%ld dy=%ld data=%ld flags=0x%04lx x=%ld y=%ld", long(mi.dx), long(mi.dy),
                  long(static_cast<LONG>(mi.mouseData)), static_cast<unsigned long>(mi.dwFlags), long(pointer.x),
                  long(pointer.y));
  } else if (record.type == INPUT_KEYBOARD) {
    const KEYBDINPUT& ki = record.ki;
    std::snprintf(line, sizeof line, "key vk=%u scan=0x%04x flags=0x%04lx x=%ld y=%ld", unsigned(ki.wVk),
                  unsigned(ki.wScan), static_cast<unsigned long>(ki.dwFlags), long(pointer.x), long(pointer.y));
  } else {
    std::snprintf(line, sizeof line, "other type=%lu", static_cast<unsigned long>(record.type));
  }
  write_line(line);
}

void log_pad_report(ULONG serial, const std::uint8_t* r) {
  char line[160];
  std::snprintf(line, sizeof line, "pad serial=%lu buttons=0x%04x lt=%u rt=%u lx=%d ly=%d rx=%d ry=%d",
                static_cast<unsigned long>(serial), unsigned(r[0] | (r[1] << 8)), unsigned(r[2]), unsigned(r[3]),
                int(i16_at(r + 4)), int(i16_at(r + 6)), int(i16_at(r + 8)), int(i16_at(r + 10)));
  write_line(line);
}

}  // namespace winshim::detail
