#include "host/log_filter.h"

#include <gtest/gtest.h>

#include <map>

namespace torvex::host {
namespace {

using log::Level;

constexpr std::string_view kHost = "torvex_stream_host";
constexpr std::string_view kSignal = "torvex_stream_host::net::signal";

struct Event {
  Level level;
  std::string_view target;
  bool passes;
};

struct FilterCase {
  std::string_view directives;
  std::vector<Event> events;
};

TEST(LogFilter, Directives) {
  const FilterCase cases[] = {
      {"torvex_stream_host=debug,webrtc=warn",
       {{Level::Debug, kHost, true},
        {Level::Trace, kHost, false},
        {Level::Debug, kSignal, true},
        {Level::Info, "webrtc_ice::agent", false},
        {Level::Warn, "webrtc_ice::agent", true},
        {Level::Error, "webrtc", true},
        {Level::Error, "hyper::server", false}}},
      // a bare level covers every target
      {"info", {{Level::Info, "anything", true}, {Level::Debug, "anything", false}, {Level::Error, "", true}}},
      // the longest matching target decides, whatever the order
      {"torvex_stream_host::net=error,torvex_stream_host=trace",
       {{Level::Warn, kSignal, false}, {Level::Error, kSignal, true}, {Level::Trace, kHost, true}}},
      {"trace,torvex_stream_host::net::signal=off", {{Level::Error, kSignal, false}, {Level::Trace, kHost, true}}},
      // a target matches by its beginning, not by module boundaries
      {"torvex=warn", {{Level::Warn, kHost, true}, {Level::Info, kHost, false}}},
      // level names in any case, numbers 0..5
      {"torvex_stream_host=WARN", {{Level::Warn, kHost, true}, {Level::Info, kHost, false}}},
      {"torvex_stream_host=1", {{Level::Error, kHost, true}, {Level::Warn, kHost, false}}},
      {"5", {{Level::Trace, "x", true}}},
      {"0", {{Level::Error, "x", false}}},
      {"off", {{Level::Error, kHost, false}}},
      // a bare target lets everything of it through
      {"torvex_stream_host", {{Level::Trace, kHost, true}, {Level::Error, "other", false}}},
      // empty pieces and spaces around directives
      {",, torvex_stream_host = info ,", {{Level::Info, kHost, true}, {Level::Debug, kHost, false}}},
      // a later directive for the same target replaces the earlier one
      {"torvex_stream_host=trace,torvex_stream_host=error", {{Level::Warn, kHost, false}, {Level::Error, kHost, true}}},
      // an empty text lets nothing through
      {"", {{Level::Error, kHost, false}, {Level::Error, "", false}}},
  };
  for (const auto& c : cases) {
    const auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives;
    for (const auto& e : c.events)
      EXPECT_EQ(filter->enabled(e.level, e.target), e.passes)
          << "'" << c.directives << "' " << log::level_name(e.level) << " " << e.target;
  }
}

TEST(LogFilter, MalformedDirectivesRejectTheWholeText) {
  for (std::string_view text :
       {"torvex_stream_host=verbose", "=debug", "torvex_stream_host=", "a=b=c", "torvex_stream_host=debug,bad level",
        "info,torvex/host=debug", "torvex_stream_host=debug,webrtc=warn,x=6", "span[x]=info"}) {
    EXPECT_FALSE(LogFilter::parse(text).has_value()) << text;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerbosePassing) {
  const std::pair<std::string_view, std::optional<Level>> cases[] = {
      {"torvex_stream_host=debug,webrtc=warn", Level::Debug},
      {"webrtc=warn", Level::Warn},
      {"error,torvex_stream_host=trace", Level::Trace},
      {"off,webrtc=info", Level::Info},
      {"off", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(LogFilter::parse(text)->max_level(), expected) << text;
}

TEST(LogFilter, FromEnvironment) {
  const auto env_with = [](std::optional<EnvValue> value) -> EnvLookup {
    return [value](const char* name) {
      EXPECT_STREQ(name, "SPDLOG_LEVEL");
      return value.value_or(EnvValue{});
    };
  };
  using State = EnvValue::State;
  // unset, not Unicode or malformed: the defaults
  for (const auto& value : {std::optional<EnvValue>{}, std::optional<EnvValue>{{State::not_unicode, "info\xff"}},
                            std::optional<EnvValue>{{State::set, "info,=x"}}}) {
    const LogFilter f = filter_from_env(env_with(value));
    EXPECT_TRUE(f.enabled(Level::Debug, kSignal));
    EXPECT_FALSE(f.enabled(Level::Trace, kSignal));
    EXPECT_TRUE(f.enabled(Level::Warn, "webrtc_dtls"));
    EXPECT_FALSE(f.enabled(Level::Info, "webrtc_dtls"));
    EXPECT_FALSE(f.enabled(Level::Error, "other"));
  }
  const LogFilter quiet = filter_from_env(env_with(EnvValue{State::set, ""}));
  EXPECT_FALSE(quiet.enabled(Level::Error, kHost));
  const LogFilter chosen = filter_from_env(env_with(EnvValue{State::set, "other=info"}));
  EXPECT_TRUE(chosen.enabled(Level::Info, "other"));
  EXPECT_FALSE(chosen.enabled(Level::Error, kHost));
}

}  // namespace
}  // namespace torvex::host
