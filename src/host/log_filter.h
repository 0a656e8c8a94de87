#pragma once
// The target=level filter of the console log.

#include "common/log.h"
#include "host/env.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::host {

// The filter variable and the directives used when it is unset or unusable.
inline constexpr const char* kLogFilterVar = "SPDLOG_LEVEL";
inline constexpr std::string_view kDefaultDirectives = "torvex_stream_host=debug,webrtc=warn";

class LogFilter {
 public:
  // Parses comma-separated directives ("level", "target" or "target=level";
  // levels trace, debug, info, warn, error, off or 0..5, any case). Empty
  // pieces are skipped; any malformed directive rejects the whole text.
  static std::optional<LogFilter> parse(std::string_view directives);
  static LogFilter defaults();

  // The directive with the longest target that the event's target begins
  // with decides; an event no directive covers is dropped.
  bool enabled(log::Level level, std::string_view target) const;

  // The most verbose level any directive lets through; none when nothing passes.
  std::optional<log::Level> max_level() const;

 private:
  struct Directive {
    std::string target;               // empty: every target
    std::optional<log::Level> level;  // none: off
  };
  void add(Directive directive);

  std::vector<Directive> directives_;
};

// The filter from the environment's filter variable, or the defaults.
LogFilter filter_from_env(const EnvLookup& env);

}  // namespace torvex::host
