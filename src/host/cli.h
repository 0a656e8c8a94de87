#pragma once
// The streaming host's command line: the option definition and the parse into Args.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace torvex::host {

struct Args {
  std::uint16_t port = 47990;
  std::optional<std::string> pin;
  std::optional<std::string> name;
  std::uint32_t monitor = 0;
  bool serve_test_page = true;
  bool no_mdns = false;
};

// One option: given as `flag VALUE`, `flag=VALUE`, or `flag` alone for a switch.
struct CliOption {
  std::string_view flag;        // "--port"
  std::string_view value_name;  // "PORT"; empty for a switch
  std::string_view help;
  std::string_view default_text;  // parsed like a given value; empty: none
  std::string_view expected;      // what a refused value should have been
  // Stores a given value (a switch's is "true") or the default; false when the text is refused.
  bool (*store)(Args& args, std::string_view text);
};

struct CliCommand {
  std::string_view name;               // "torvex-stream-host"
  std::string_view version;            // "0.1.0"
  std::span<const CliOption> options;  // in help order; --help/-h and --version/-V follow them
};

// The command definition: name, version and the six options.
const CliCommand& build_cli();

// What the parse ends with when it does not yield Args: help, version or a usage
// error, with the text for each stream and the exit status.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

using CliOutcome = std::variant<Args, CliExit>;

// Parses argv (argv[0] is the program's path) without touching the process.
CliOutcome parse_args(std::span<const std::string> argv);

// Parses argv; on help, version or a usage error writes the texts to standard
// output / standard error and ends the process with the status.
Args parse_args_or_exit(std::span<const std::string> argv);

}  // namespace torvex::host
