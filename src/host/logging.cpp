#include "host/logging.h"

#include "host/log_line.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace torvex::host {
namespace {

class ConsoleBackend final : public log::Backend {
 public:
  ConsoleBackend(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> sink)
      : filter_(std::move(filter)), sink_(std::move(sink)) {}

  bool enabled(log::Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void write(log::Level level, std::string_view target, std::string_view message) override {
    const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                       spdlog::string_view_t(message.data(), message.size()));
    try {
      sink_->log(msg);
    } catch (const std::exception&) {
      // A console that cannot be written to loses the line, nothing more.
    }
  }

 private:
  LogFilter filter_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// 0: nothing passes; otherwise the numeric value of the most verbose level.
struct Bridge {
  std::mutex mutex;
  bool connected = false;
  std::atomic<int> max_level{0};
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

bool connect_bridge(std::optional<log::Level> max_level) {
  auto& b = bridge();
  std::lock_guard lock(b.mutex);
  if (b.connected) return false;
  b.connected = true;
  b.max_level.store(max_level ? static_cast<int>(*max_level) : 0);
  return true;
}

Error install_error(std::string cause) { return Error("Unable to install global subscriber", Error(std::move(cause))); }

}  // namespace

LoggerSettings logger_settings_from_env(const EnvLookup& env) {
  return LoggerSettings{filter_from_env(env), colour_from_env(env)};
}

Result<> install_logger(const LoggerSettings& settings) {
  return install_logger(settings, std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

Result<> install_logger(const LoggerSettings& settings, std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(std::make_unique<LineFormatter>(settings.colour));
  if (!log::set_backend(std::make_unique<ConsoleBackend>(settings.filter, std::move(sink))))
    return fail(install_error("a global default logger has already been set"));
  if (!connect_bridge(settings.filter.max_level()))
    return fail(install_error("a record logger has already been connected"));
  return {};
}

void uninstall_logger() {
  log::clear_backend();
  auto& b = bridge();
  std::lock_guard lock(b.mutex);
  b.connected = false;
  b.max_level.store(0);
}

void bridge_record(log::Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > bridge().max_level.load(std::memory_order_relaxed)) return;
  if (log::enabled(level, target)) log::write(level, target, message);
}

std::optional<log::Level> bridge_max_level() {
  const int max = bridge().max_level.load(std::memory_order_relaxed);
  if (max == 0) return std::nullopt;
  return static_cast<log::Level>(max);
}

}  // namespace torvex::host
