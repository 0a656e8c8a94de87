#include "host/cli.h"

#include "common/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace torvex::host {
namespace {

template <auto Field>
bool store_number(Args& args, std::string_view text) {
  auto& field = args.*Field;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, field);
  return !text.empty() && ec == std::errc{} && ptr == end;
}

template <auto Field>
bool store_text(Args& args, std::string_view text) {
  args.*Field = std::string(text);
  return true;
}

template <auto Field>
bool store_switch(Args& args, std::string_view text) {
  args.*Field = text == "true";
  return true;
}

constexpr CliOption kOptions[] = {
    {"--port", "PORT", "TCP port for the signaling WebSocket + test page", "47990", "a whole number from 0 to 65535",
     store_number<&Args::port>},
    {"--pin", "PIN", "Pairing PIN. Omit to generate a random 6-digit PIN and print it", "", "", store_text<&Args::pin>},
    {"--name", "NAME", "Friendly host name advertised to clients", "", "", store_text<&Args::name>},
    {"--monitor", "MONITOR", "Monitor index to capture (0 = primary)", "0", "a whole number from 0 to 4294967295",
     store_number<&Args::monitor>},
    {"--serve-test-page", "", "Serve the milestone-1 browser test page from ./web at /", "true", "",
     store_switch<&Args::serve_test_page>},
    {"--no-mdns", "", "Don't advertise over mDNS. Clients must then be given the IP by hand", "false", "",
     store_switch<&Args::no_mdns>},
};

constexpr CliCommand kCommand{"torvex-stream-host", "0.1.0", kOptions};

// The parser's own switches, listed after the options.
struct BuiltIn {
  std::string_view short_flag;
  std::string_view flag;
  std::string_view help;
};
constexpr BuiltIn kHelp{"-h", "--help", "Print help"};
constexpr BuiltIn kVersion{"-V", "--version", "Print version"};

// "--port <PORT>", or "--no-mdns" for a switch.
std::string option_label(const CliOption& opt) {
  if (opt.value_name.empty()) return std::string(opt.flag);
  return fmt::format("{} <{}>", opt.flag, opt.value_name);
}

std::string usage_line(const std::string& program) { return fmt::format("Usage: {} [OPTIONS]", program); }

// The usual two-column layout: options in definition order, each with its value
// name, help text and, for those that take a value, the default.
std::string help_text(const std::string& program) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CliOption& opt : kOptions) {
    std::string right(opt.help);
    if (!opt.value_name.empty() && !opt.default_text.empty()) right += fmt::format(" [default: {}]", opt.default_text);
    rows.emplace_back("    " + option_label(opt), std::move(right));
  }
  for (const BuiltIn& b : {kHelp, kVersion}) rows.emplace_back(fmt::format("{}, {}", b.short_flag, b.flag), b.help);
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out = usage_line(program) + "\n\nOptions:\n";
  for (const auto& [left, right] : rows) out += fmt::format("  {:<{}}  {}\n", left, width, right);
  return out;
}

struct UsageError {
  std::string message;
};

UsageError unexpected_value(std::string_view value, std::string_view flag) {
  return {fmt::format("unexpected value '{}' for '{}' found; no more were expected", value, flag)};
}

// What the arguments gave, before any value is checked.
struct Given {
  std::array<std::vector<std::string>, std::size(kOptions)> values;  // per option, as given
  bool help = false;
  bool version = false;
  std::optional<std::string> stray;  // the first unknown option or positional argument
};

// Sorts the arguments out. Only what leaves an argument without its meaning ends
// the scan at once: a missing value, or a value glued to a switch. A value option
// takes the next argument, whatever it looks like.
Given scan(std::span<const std::string> args) {
  Given given;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && (arg == kHelp.short_flag || arg == kVersion.short_flag)) {
      (arg == kHelp.short_flag ? given.help : given.version) = true;
      continue;
    }
    if (options_ended || !arg.starts_with("--")) {
      if (!given.stray) given.stray = arg;
      continue;
    }
    const auto eq = arg.find('=');
    const std::string_view flag = std::string_view(arg).substr(0, eq);
    std::optional<std::string_view> glued;
    if (eq != std::string::npos) glued = std::string_view(arg).substr(eq + 1);

    if (flag == kHelp.flag || flag == kVersion.flag) {
      if (glued) throw unexpected_value(*glued, flag);
      (flag == kHelp.flag ? given.help : given.version) = true;
      continue;
    }
    const auto* opt =
        std::find_if(std::begin(kOptions), std::end(kOptions), [&](const CliOption& o) { return o.flag == flag; });
    if (opt == std::end(kOptions)) {
      if (!given.stray) given.stray = arg;
      continue;
    }
    auto& values = given.values[static_cast<std::size_t>(opt - kOptions)];
    if (opt->value_name.empty()) {
      if (glued) throw unexpected_value(*glued, flag);
      values.emplace_back("true");
    } else if (glued) {
      values.emplace_back(*glued);
    } else if (i + 1 < args.size()) {
      values.push_back(args[++i]);
    } else {
      throw UsageError{fmt::format("{}: 1 required {} missing", flag, opt->value_name)};
    }
  }
  return given;
}

// Each option's one value, or its default, stored in Args.
Args collect(const Given& given) {
  Args args;
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    const CliOption& opt = kOptions[i];
    const auto& values = given.values[i];
    if (values.size() > 1)
      throw UsageError{fmt::format("the argument '{}' cannot be used multiple times", option_label(opt))};
    const std::string_view text = values.empty() ? opt.default_text : std::string_view(values.front());
    if (values.empty() && opt.default_text.empty()) continue;
    if (!opt.store(args, text))
      throw UsageError{fmt::format("invalid value '{}' for '{}': expected {}", text, option_label(opt), opt.expected)};
  }
  return args;
}

std::string program_name(std::span<const std::string> argv) {
  if (argv.empty()) return std::string(kCommand.name);
  std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? std::string(kCommand.name) : name;
}

}  // namespace

const CliCommand& build_cli() { return kCommand; }

CliOutcome parse_args(std::span<const std::string> argv) {
  const std::string program = program_name(argv);
  const auto args = argv.empty() ? argv : argv.subspan(1);
  try {
    for (const std::string& arg : args) {
      if (!is_valid_utf8(arg))
        throw UsageError{fmt::format("invalid UTF-8 was detected in argument '{}'", lossy_utf8(arg))};
    }
    const Given given = scan(args);
    // Version and help win over whatever else is wrong with the arguments.
    if (given.version) return CliExit{0, fmt::format("{} {}\n", kCommand.name, kCommand.version), ""};
    if (given.help) return CliExit{0, help_text(program), ""};
    if (given.stray) throw UsageError{fmt::format("unexpected argument '{}' found", *given.stray)};
    return collect(given);
  } catch (const UsageError& e) {
    return CliExit{
        2, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", e.message, usage_line(program))};
  }
}

Args parse_args_or_exit(std::span<const std::string> argv) {
  auto outcome = parse_args(argv);
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const auto& exit = std::get<CliExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may be running: end without running static destructors.
  std::_Exit(exit.status);
}

}  // namespace torvex::host
