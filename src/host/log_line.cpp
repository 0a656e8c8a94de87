#include "host/log_line.h"

#include <fmt/format.h>

namespace torvex::host {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

void append_styled(std::string& out, std::string_view sgr, std::string_view text, bool colour) {
  if (colour) out += sgr;
  out += text;
  if (colour) out += kReset;
}

}  // namespace

void format_line(std::string& out, std::chrono::system_clock::time_point time, log::Level level,
                 std::string_view target, std::string_view message, bool colour) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
  append_styled(out, kDim, stamp, colour);
  out += ' ';
  // The level's name right-aligned in five characters.
  append_styled(out, level_colour(level), fmt::format("{:>5}", log::level_name(level)), colour);
  out += ' ';
  append_styled(out, kDim, fmt::format("{}:", target), colour);
  out += ' ';
  out += message;
  out += '\n';
}

bool colour_from_env(const EnvLookup& env) {
  const EnvValue no_color = env("NO_COLOR");
  return no_color.state == EnvValue::State::unset || no_color.value.empty();
}

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::Trace: return spdlog::level::trace;
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

log::Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return log::Level::Trace;
    case spdlog::level::debug: return log::Level::Debug;
    case spdlog::level::info: return log::Level::Info;
    case spdlog::level::warn: return log::Level::Warn;
    default: return log::Level::Error;
  }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line;
  format_line(line, msg.time, from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
              std::string_view(msg.payload.data(), msg.payload.size()), colour_);
  dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(colour_); }

}  // namespace torvex::host
