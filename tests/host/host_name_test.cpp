#include "host/host_name.h"

#include <gtest/gtest.h>

#include <map>

namespace torvex::host {
namespace {

using State = EnvValue::State;

TEST(HostName, FallBacks) {
  struct Case {
    std::string_view what;
    std::optional<std::string> name;
    std::map<std::string, EnvValue> env;
    std::string expected;
  };
  const EnvValue bad{State::not_unicode, "\xff"};
  const Case cases[] = {
      {"--name wins", "Studio", {{"COMPUTERNAME", {State::set, "DESK"}}}, "Studio"},
      {"empty --name wins", "", {{"COMPUTERNAME", {State::set, "DESK"}}}, ""},
      {"COMPUTERNAME", std::nullopt, {{"COMPUTERNAME", {State::set, "DESK"}}, {"HOSTNAME", {State::set, "h"}}}, "DESK"},
      {"empty COMPUTERNAME counts",
       std::nullopt,
       {{"COMPUTERNAME", {State::set, ""}}, {"HOSTNAME", {State::set, "h"}}},
       ""},
      {"COMPUTERNAME not Unicode", std::nullopt, {{"COMPUTERNAME", bad}, {"HOSTNAME", {State::set, "h"}}}, "h"},
      {"HOSTNAME", std::nullopt, {{"HOSTNAME", {State::set, "box"}}}, "box"},
      {"neither usable", std::nullopt, {{"COMPUTERNAME", bad}}, "PC"},
      {"both not Unicode", std::nullopt, {{"COMPUTERNAME", bad}, {"HOSTNAME", bad}}, "PC"},
      {"nothing set", std::nullopt, {}, "PC"},
  };
  for (const auto& c : cases) {
    const auto env = [&](const char* var) {
      const auto it = c.env.find(var);
      return it == c.env.end() ? EnvValue{} : it->second;
    };
    EXPECT_EQ(settle_host_name(c.name, env), c.expected) << c.what;
  }
}

TEST(Env, ReadsTheProcessEnvironment) {
  ::setenv("TORVEX_TEST_VAR", "value", 1);
  EXPECT_EQ(read_env("TORVEX_TEST_VAR").value, "value");
  EXPECT_EQ(read_env("TORVEX_TEST_VAR").state, State::set);
  ::setenv("TORVEX_TEST_VAR", "", 1);
  EXPECT_EQ(read_env("TORVEX_TEST_VAR").state, State::set);
  ::setenv("TORVEX_TEST_VAR", "bad\xFF", 1);
  EXPECT_EQ(read_env("TORVEX_TEST_VAR").state, State::not_unicode);
  ::unsetenv("TORVEX_TEST_VAR");
  EXPECT_EQ(read_env("TORVEX_TEST_VAR").state, State::unset);
}

}  // namespace
}  // namespace torvex::host
