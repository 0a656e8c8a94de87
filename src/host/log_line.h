#pragma once
// The console log's line form: time stamp, level, target, message.

#include "common/log.h"
#include "host/env.h"

#include <spdlog/formatter.h>

#include <chrono>
#include <string>
#include <string_view>

namespace torvex::host {

// Appends one line: "2026-12-15T10:04:21.123456Z  INFO target: message\n".
// With colour the time stamp and "target:" are dim and the level coloured.
void format_line(std::string& out, std::chrono::system_clock::time_point time, log::Level level,
                 std::string_view target, std::string_view message, bool colour);

// Colours are on unless NO_COLOR is set to a non-empty value.
bool colour_from_env(const EnvLookup& env);

spdlog::level::level_enum to_spdlog(log::Level level);
log::Level from_spdlog(spdlog::level::level_enum level);

// spdlog formatter writing format_line; the target travels as the record's
// logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  bool colour_;
};

}  // namespace torvex::host
