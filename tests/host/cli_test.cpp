#include "host/cli.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace torvex::host {
namespace {

CliOutcome parse(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/opt/torvex/torvex_stream_host.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_args(argv);
}

Args parsed(std::vector<std::string> args) {
  auto outcome = parse(args);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Args>(outcome);
}

CliExit exited(std::vector<std::string> args) {
  auto outcome = parse(args);
  if (!std::holds_alternative<CliExit>(outcome)) {
    ADD_FAILURE() << "parse did not end the process";
    return {};
  }
  return std::get<CliExit>(outcome);
}

TEST(Cli, NoArgumentsGiveTheDefaults) {
  const Args args = parsed({});
  EXPECT_EQ(args.port, 47990);
  EXPECT_FALSE(args.pin.has_value());
  EXPECT_FALSE(args.name.has_value());
  EXPECT_EQ(args.monitor, 0u);
  EXPECT_TRUE(args.serve_test_page);
  EXPECT_FALSE(args.no_mdns);
}

TEST(Cli, ValidValues) {
  struct Case {
    std::vector<std::string> argv;
    Args expected;
  };
  const auto with = [](auto change) {
    Args a;
    change(a);
    return a;
  };
  const Case cases[] = {
      {{"--port", "0"}, with([](Args& a) { a.port = 0; })},
      {{"--port=65535"}, with([](Args& a) { a.port = 65535; })},
      {{"--port", "0080"}, with([](Args& a) { a.port = 80; })},
      {{"--monitor", "4294967295"}, with([](Args& a) { a.monitor = 4294967295u; })},
      {{"--pin", ""}, with([](Args& a) { a.pin = ""; })},
      {{"--pin="}, with([](Args& a) { a.pin = ""; })},
      {{"--pin=", "--no-mdns"}, with([](Args& a) {
         a.pin = "";
         a.no_mdns = true;
       })},
      {{"--pin", "abcdefgh12"}, with([](Args& a) { a.pin = "abcdefgh12"; })},
      {{"--pin=-5"}, with([](Args& a) { a.pin = "-5"; })},
      {{"--pin=a=b"}, with([](Args& a) { a.pin = "a=b"; })},
      {{"--name", ""}, with([](Args& a) { a.name = ""; })},
      {{"--name", "Büro PC"}, with([](Args& a) { a.name = "Büro PC"; })},
      {{"--serve-test-page"}, Args{}},
      {{"--no-mdns"}, with([](Args& a) { a.no_mdns = true; })},
      {{"--port", "1", "--pin", "2", "--name", "n", "--monitor", "3", "--serve-test-page", "--no-mdns"},
       Args{1, "2", "n", 3, true, true}},
  };
  for (const auto& c : cases) {
    const Args got = parsed(c.argv);
    const std::string where = c.argv.front();
    EXPECT_EQ(got.port, c.expected.port) << where;
    EXPECT_EQ(got.pin, c.expected.pin) << where;
    EXPECT_EQ(got.name, c.expected.name) << where;
    EXPECT_EQ(got.monitor, c.expected.monitor) << where;
    EXPECT_EQ(got.serve_test_page, c.expected.serve_test_page) << where;
    EXPECT_EQ(got.no_mdns, c.expected.no_mdns) << where;
  }
}

TEST(Cli, UsageErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': expected a whole number from 0 to 65535"},
      {{"--port", "-1"}, "error: invalid value '-1' for '--port <PORT>': expected a whole number from 0 to 65535"},
      {{"--port=0x10"}, "error: invalid value '0x10' for '--port <PORT>': expected a whole number from 0 to 65535"},
      {{"--port", " 5"}, "error: invalid value ' 5' for '--port <PORT>': expected a whole number from 0 to 65535"},
      {{"--port="}, "error: invalid value '' for '--port <PORT>': expected a whole number from 0 to 65535"},
      {{"--monitor", "4294967296"},
       "error: invalid value '4294967296' for '--monitor <MONITOR>': expected a whole number from 0 to 4294967295"},
      {{"--port", "1", "--port", "2"}, "error: the argument '--port <PORT>' cannot be used multiple times"},
      {{"--pin=1", "--pin", "1"}, "error: the argument '--pin <PIN>' cannot be used multiple times"},
      {{"--no-mdns", "--no-mdns"}, "error: the argument '--no-mdns' cannot be used multiple times"},
      {{"--serve-test-page", "--serve-test-page"},
       "error: the argument '--serve-test-page' cannot be used multiple times"},
      {{"--serve-test-page=false"},
       "error: unexpected value 'false' for '--serve-test-page' found; no more were expected"},
      {{"--no-mdns=true"}, "error: unexpected value 'true' for '--no-mdns' found; no more were expected"},
      {{"--no-mdns="}, "error: unexpected value '' for '--no-mdns' found; no more were expected"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"stray"}, "error: unexpected argument 'stray' found"},
      {{"--", "--pin"}, "error: unexpected argument '--pin' found"},
      {{"--pin", "\xff"}, "error: invalid UTF-8 was detected in argument '\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    const CliExit exit = exited(c.argv);
    EXPECT_EQ(exit.status, 2) << c.first_line;
    EXPECT_TRUE(exit.out.empty()) << c.first_line;
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), c.first_line);
    EXPECT_TRUE(
        exit.err.ends_with("\n\nUsage: torvex_stream_host.exe [OPTIONS]\n\n"
                           "For more information, try '--help'.\n"))
        << exit.err;
  }
}

TEST(Cli, MissingValueIsAUsageError) {
  for (const char* option : {"--port", "--pin", "--name", "--monitor"}) {
    const CliExit exit = exited({option});
    EXPECT_EQ(exit.status, 2) << option;
    EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
    EXPECT_NE(exit.err.find(option), std::string::npos) << exit.err;
  }
}

TEST(Cli, HelpListsTheOptionsInOrder) {
  const std::string expected =
      "Usage: torvex_stream_host.exe [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --port <PORT>        TCP port for the signaling WebSocket + test page [default: 47990]\n"
      "      --pin <PIN>          Pairing PIN. Omit to generate a random 6-digit PIN and print it\n"
      "      --name <NAME>        Friendly host name advertised to clients\n"
      "      --monitor <MONITOR>  Monitor index to capture (0 = primary) [default: 0]\n"
      "      --serve-test-page    Serve the milestone-1 browser test page from ./web at /\n"
      "      --no-mdns            Don't advertise over mDNS. Clients must then be given the IP by hand\n"
      "  -h, --help               Print help\n"
      "  -V, --version            Print version\n";
  for (const char* flag : {"--help", "-h"}) {
    const CliExit exit = exited({flag});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, expected);
    EXPECT_TRUE(exit.err.empty());
  }
  // Help wins over a value that would be refused.
  EXPECT_EQ(exited({"--port", "99999", "--help"}).out, expected);
}

TEST(Cli, Version) {
  for (const char* flag : {"--version", "-V"}) {
    const CliExit exit = exited({flag});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "torvex-stream-host 0.1.0\n");
    EXPECT_TRUE(exit.err.empty());
  }
}

TEST(Cli, ProgramNameIsTheLastPathComponent) {
  const std::vector<std::string> argv = {"./build/src/torvex_stream_host", "--nope"};
  const auto exit = std::get<CliExit>(parse_args(argv));
  EXPECT_NE(exit.err.find("\nUsage: torvex_stream_host [OPTIONS]\n"), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace torvex::host
