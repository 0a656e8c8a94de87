#include "host/log_line.h"
#include "host/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

namespace torvex::host {
namespace {

using log::Level;
using std::chrono::system_clock;

system_clock::time_point at(int64_t micros_since_epoch) {
  return system_clock::time_point(std::chrono::microseconds(micros_since_epoch));
}

TEST(LogLine, PlainForm) {
  struct Case {
    Level level;
    std::string_view expected;
  };
  // 2026-12-15T10:04:21.000042Z
  const auto time = at(1797329061'000042);
  const Case cases[] = {
      {Level::Trace, "2026-12-15T10:04:21.000042Z TRACE t::m: hello\n"},
      {Level::Debug, "2026-12-15T10:04:21.000042Z DEBUG t::m: hello\n"},
      {Level::Info, "2026-12-15T10:04:21.000042Z  INFO t::m: hello\n"},
      {Level::Warn, "2026-12-15T10:04:21.000042Z  WARN t::m: hello\n"},
      {Level::Error, "2026-12-15T10:04:21.000042Z ERROR t::m: hello\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    format_line(line, time, c.level, "t::m", "hello", false);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(LogLine, TimeStampIsUtcWithMicroseconds) {
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {951782400'999999, "2000-02-29T00:00:00.999999Z"},
      {7258118399'123456, "2199-12-31T23:59:59.123456Z"},
  };
  for (const auto& [micros, stamp] : cases) {
    std::string line;
    format_line(line, at(micros), Level::Info, "t", "m", false);
    EXPECT_EQ(line.substr(0, line.find(' ')), stamp);
  }
  // Sub-microsecond parts are cut, not rounded.
  std::string line;
  format_line(line, system_clock::time_point(std::chrono::nanoseconds(1999)), Level::Info, "t", "m", false);
  EXPECT_TRUE(line.starts_with("1970-01-01T00:00:00.000001Z ")) << line;
}

TEST(LogLine, Colours) {
  struct Case {
    Level level;
    std::string_view sgr;
    std::string_view text;
  };
  const Case cases[] = {
      {Level::Trace, "35", "TRACE"}, {Level::Debug, "34", "DEBUG"}, {Level::Info, "32", " INFO"},
      {Level::Warn, "33", " WARN"},  {Level::Error, "31", "ERROR"},
  };
  for (const auto& c : cases) {
    std::string line;
    format_line(line, at(0), c.level, "torvex_stream_host", "multi\nline", true);
    EXPECT_EQ(line, fmt::format("\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[{}m{}\x1b[0m "
                                "\x1b[2mtorvex_stream_host:\x1b[0m multi\nline\n",
                                c.sgr, c.text));
  }
}

TEST(LogLine, NoColorSwitch) {
  const auto env = [](std::optional<std::string> value) -> EnvLookup {
    return [value](const char* name) {
      EXPECT_STREQ(name, "NO_COLOR");
      if (!value) return EnvValue{};
      return EnvValue{EnvValue::State::set, *value};
    };
  };
  EXPECT_TRUE(colour_from_env(env(std::nullopt)));
  EXPECT_TRUE(colour_from_env(env("")));
  EXPECT_FALSE(colour_from_env(env("1")));
  EXPECT_FALSE(colour_from_env(env("0")));
  EXPECT_FALSE(colour_from_env([](const char*) { return EnvValue{EnvValue::State::not_unicode, "\xff"}; }));
}

// The installed logger writing into a stream.
class InstalledLogger : public ::testing::Test {
 protected:
  void install(std::string_view directives, bool colour = false) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    ASSERT_TRUE(install_logger({*LogFilter::parse(directives), colour}, sink).has_value());
  }
  void TearDown() override { uninstall_logger(); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::ostringstream out_;
};

TEST_F(InstalledLogger, WritesFilteredEventsAsLines) {
  install("torvex_stream_host=debug,webrtc=warn");
  TLOG_INFO("torvex_stream_host", "  PAIRING PIN: {}", "012345");
  TLOG_TRACE("torvex_stream_host::net::signal", "hidden");
  TLOG_DEBUG("torvex_stream_host::net::signal", "shown {}", 1);
  TLOG_ERROR("other", "hidden");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u) << out_.str();
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  EXPECT_TRUE(std::regex_search(got[0], stamp)) << got[0];
  EXPECT_TRUE(got[0].ends_with("Z  INFO torvex_stream_host:   PAIRING PIN: 012345")) << got[0];
  EXPECT_TRUE(got[1].ends_with("Z DEBUG torvex_stream_host::net::signal: shown 1")) << got[1];
}

TEST_F(InstalledLogger, ColouredLines) {
  install("info", true);
  TLOG_WARN("x", "careful");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex("\x1b\\[2m[0-9T:.Z-]{27}\x1b\\[0m \x1b\\[33m WARN\x1b\\[0m "
                                                  "\x1b\\[2mx:\x1b\\[0m careful")))
      << got[0];
}

TEST_F(InstalledLogger, SecondInstallFails) {
  install("info");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  const auto again = install_logger({LogFilter::defaults(), false}, sink);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().chain().starts_with("Unable to install global subscriber")) << again.error().chain();
  TLOG_INFO("x", "still the first logger");
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(InstalledLogger, BridgeRecordsAreFilteredUnderTheirTarget) {
  install("torvex_stream_host=debug,webrtc=warn");
  EXPECT_EQ(bridge_max_level(), Level::Debug);
  bridge_record(Level::Info, "webrtc_ice::agent", "chatty");
  bridge_record(Level::Warn, "webrtc_ice::agent", "ice failed");
  bridge_record(Level::Trace, "torvex_stream_host", "beyond the max level");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u) << out_.str();
  EXPECT_TRUE(got[0].ends_with(" WARN webrtc_ice::agent: ice failed")) << got[0];
}

TEST(LogBridge, NothingPassesBeforeInstall) {
  log::Capture cap;
  EXPECT_EQ(bridge_max_level(), std::nullopt);
  bridge_record(Level::Error, "webrtc", "dropped");
  EXPECT_TRUE(cap.records().empty());
}

TEST(LoggerSettings, FromEnvironment) {
  const auto settings = logger_settings_from_env([](const char* name) {
    if (std::string_view(name) == "SPDLOG_LEVEL") return EnvValue{EnvValue::State::set, "warn"};
    if (std::string_view(name) == "NO_COLOR") return EnvValue{EnvValue::State::set, "yes"};
    return EnvValue{};
  });
  EXPECT_FALSE(settings.colour);
  EXPECT_TRUE(settings.filter.enabled(Level::Warn, "any"));
  EXPECT_FALSE(settings.filter.enabled(Level::Info, "any"));
}

}  // namespace
}  // namespace torvex::host
