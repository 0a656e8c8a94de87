// Structured logging: every event has a level, a target and a message.
//
//   TLOG_INFO(kTarget, "listening on {}", addr);
//
// The process installs a backend (filter and output) at start-up; without one
// events go only to active Captures.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide backend. Returns false if one is installed already.
bool set_backend(std::unique_ptr<Backend> backend);
// Removes the backend (tests only).
void clear_backend();

// True when the backend or an active Capture wants the event.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Records every event, whatever the backend's filter, while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains `text` (and, when given, of that level).
  std::vector<Record> find(std::string_view text) const;
  std::size_t count(Level level, std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The targets of the program's events; a filter directive names one of them
// or a beginning they share.
namespace target {
inline constexpr std::string_view kHost = "torvex_stream_host";
inline constexpr std::string_view kInput = "torvex_stream_host::input::windows_sink";
inline constexpr std::string_view kDiscovery = "torvex_stream_host::net::discovery";
inline constexpr std::string_view kSession = "torvex_stream_host::net::session";
inline constexpr std::string_view kSignal = "torvex_stream_host::net::signal";
inline constexpr std::string_view kVideo = "torvex_stream_host::video::win";
inline constexpr std::string_view kCapture = "torvex_stream_host::video::win::capture";
inline constexpr std::string_view kEncoder = "torvex_stream_host::video::win::encoder";
// GStreamer's own events go under "webrtc::" and the category's name.
inline constexpr std::string_view kWebrtc = "webrtc";
}  // namespace target

}  // namespace torvex::log

#define TLOG_AT(level, target, ...)                                                                             \
  do {                                                                                                          \
    if (::torvex::log::enabled(level, target)) ::torvex::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG_AT(::torvex::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::torvex::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::torvex::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::torvex::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG_AT(::torvex::log::Level::Trace, target, __VA_ARGS__)
