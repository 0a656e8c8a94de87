#pragma once
// The console logger: filter from the environment, one formatted line per
// event on standard output, and the bridge for record-style loggers.

#include "common/error.h"
#include "common/log.h"
#include "host/env.h"
#include "host/log_filter.h"

#include <memory>
#include <optional>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace torvex::host {

struct LoggerSettings {
  LogFilter filter;
  bool colour = true;
};

// The filter (SPDLOG_LEVEL, else the defaults) and the colour switch (NO_COLOR).
LoggerSettings logger_settings_from_env(const EnvLookup& env);

// Installs the process-wide logger writing to standard output and connects
// the record bridge. Fails with "Unable to install global subscriber" when a
// logger was installed before.
Result<> install_logger(const LoggerSettings& settings);
// The same with another sink (tests).
Result<> install_logger(const LoggerSettings& settings, std::shared_ptr<spdlog::sinks::sink> sink);
// Removes the logger and disconnects the bridge (tests only).
void uninstall_logger();

// The bridge for components that log plain records (level, target, text),
// such as the WebRTC stack: records up to bridge_max_level() are filtered and
// written like events, under their own target. Before the logger is
// installed nothing passes.
void bridge_record(log::Level level, std::string_view target, std::string_view message);
// The most verbose level the filter lets through, none when nothing passes;
// record sources may skip producing records above it.
std::optional<log::Level> bridge_max_level();

}  // namespace torvex::host
