#include "host/log_filter.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/ascii.h"

namespace torvex::host {
namespace {

using log::Level;

constexpr std::string_view kSpace = " \t\n\r";

struct LevelName {
  std::string_view name;
  std::optional<Level> level;
};

constexpr std::array<LevelName, 12> kLevelNames{{
    {"off", std::nullopt},
    {"0", std::nullopt},
    {"error", Level::Error},
    {"1", Level::Error},
    {"warn", Level::Warn},
    {"2", Level::Warn},
    {"info", Level::Info},
    {"3", Level::Info},
    {"debug", Level::Debug},
    {"4", Level::Debug},
    {"trace", Level::Trace},
    {"5", Level::Trace},
}};

// A level name; the outer optional is empty when the text names no level.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  for (const auto& entry : kLevelNames)
    if (equals_ignoring_case(text, entry.name)) return entry.level;
  return std::nullopt;
}

bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// Severity rank: a directive at `allowed` lets `level` through when its rank is
// at least as high.
int severity(Level level) {
  switch (level) {
    case Level::Trace: return 0;
    case Level::Debug: return 1;
    case Level::Info: return 2;
    case Level::Warn: return 3;
    case Level::Error: return 4;
  }
  return 4;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view piece = trim(directives.substr(0, comma), kSpace);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(piece))
          filter.add({"", *level});
        else if (is_target(piece))
          filter.add({std::string(piece), Level::Trace});
        else
          return std::nullopt;
      } else {
        const std::string_view target = trim(piece.substr(0, eq), kSpace);
        const auto level = parse_level(trim(piece.substr(eq + 1), kSpace));
        if (!is_target(target) || !level) return std::nullopt;
        filter.add({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

void LogFilter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  for (Directive& d : directives_) {
    if (d.target == directive.target) {
      d = std::move(directive);
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

LogFilter LogFilter::defaults() { return *parse(kDefaultDirectives); }

bool LogFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  return best != nullptr && best->level && severity(level) >= severity(*best->level);
}

std::optional<Level> LogFilter::max_level() const {
  std::optional<Level> most;
  for (const Directive& d : directives_)
    if (d.level && (!most || severity(*d.level) < severity(*most))) most = d.level;
  return most;
}

LogFilter filter_from_env(const EnvLookup& env) {
  const EnvValue value = env(kLogFilterVar);
  if (value.is_set())
    if (auto filter = LogFilter::parse(value.value)) return *filter;
  return LogFilter::defaults();
}

}  // namespace torvex::host
