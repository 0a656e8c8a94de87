#pragma once
// The streaming host's command line: the option definition and the parse into Args.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace CLI {
class App;
}

namespace torvex::host {

struct Args {
    std::uint16_t port = 47990;
    std::optional<std::string> pin;
    std::optional<std::string> name;
    std::uint32_t monitor = 0;
    bool serve_test_page = true;
    bool no_mdns = false;
};

// The command definition: name "torvex-stream-host", version "0.1.0", the six
// options in help order, then --help/-h and --version/-V.
std::unique_ptr<CLI::App> build_cli();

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
