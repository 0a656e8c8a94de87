#include "host/cli.h"

#include "common/utf8.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

namespace torvex::host {
namespace {

constexpr const char* kCommand = "torvex-stream-host";
constexpr const char* kVersion = "0.1.0";

// The defaults as texts, parsed like given values.
const std::string& default_port() {
    static const std::string text = "47990";
    return text;
}
const std::string& default_monitor() {
    static const std::string text = "0";
    return text;
}
const std::string& default_serve_test_page() {
    static const std::string text = "true";
    return text;
}
const std::string& default_no_mdns() {
    static const std::string text = "false";
    return text;
}

// "--port <PORT>", or "--no-mdns" for a switch.
std::string option_label(const CLI::Option& opt) {
    std::string label = "--" + opt.get_lnames().front();
    if (!opt.get_type_name().empty()) label += " <" + opt.get_type_name() + ">";
    return label;
}

std::string usage_line(const std::string& program) { return fmt::format("Usage: {} [OPTIONS]", program); }

// Help in the usual two-column layout: options in definition order, each with
// its value name, help text and, for the numbers, the default.
class HelpFormatter : public CLI::FormatterBase {
public:
    std::string program;

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        std::vector<std::pair<std::string, std::string>> rows;
        std::size_t width = 0;
        for (const CLI::Option* opt : app->get_options()) {
            std::string left = opt->get_snames().empty() ? "    " : "-" + opt->get_snames().front() + ", ";
            left += option_label(*opt);
            std::string right = opt->get_description();
            if (!opt->get_type_name().empty() && !opt->get_default_str().empty())
                right += fmt::format(" [default: {}]", opt->get_default_str());
            width = std::max(width, left.size());
            rows.emplace_back(std::move(left), std::move(right));
        }
        std::string out = usage_line(program) + "\n\nOptions:\n";
        for (const auto& [left, right] : rows) out += fmt::format("  {:<{}}  {}\n", left, width, right);
        return out;
    }
};

// The usage error report: the error, the usage line and the hint.
CliExit usage_error(const std::string& program, const std::string& message) {
    return CliExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage_line(program))};
}

struct UsageError {
    std::string message;
};

std::string program_name(std::span<const std::string> argv) {
    if (argv.empty()) return kCommand;
    std::string name = std::filesystem::path(argv[0]).filename().string();
    return name.empty() ? std::string(kCommand) : name;
}

template <class T>
T parse_number(const CLI::Option& opt, const std::string& text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end)
        throw UsageError{fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to {}", text,
                                     option_label(opt), std::numeric_limits<T>::max())};
    return value;
}

// The one result of an option, its default when absent; a repetition is refused.
std::optional<std::string> single_value(const CLI::Option& opt) {
    const auto& results = opt.results();
    if (results.size() > 1)
        throw UsageError{fmt::format("the argument '{}' cannot be used multiple times", option_label(opt))};
    if (!results.empty()) return results.front();
    if (!opt.get_default_str().empty()) return opt.get_default_str();
    return std::nullopt;
}

bool switch_value(const CLI::Option& opt, const std::string& fallback) {
    const auto given = single_value(opt);
    return given ? true : fallback == "true";
}

// The option spelled --`long_name`, or null.
const CLI::Option* long_option(const CLI::App& app, std::string_view long_name) {
    for (const CLI::Option* opt : app.get_options())
        if (opt->check_lname(std::string(long_name))) return opt;
    return nullptr;
}

bool is_switch(const CLI::Option* opt) { return opt != nullptr && opt->get_type_name().empty(); }

// Checks the raw arguments for what the parser would let through or misread:
// text that is not UTF-8, a value glued to a switch, and an empty glued value
// ("--pin="), which is split off so that it stays the option's value.
std::vector<std::string> prepare(const CLI::App& app, std::span<const std::string> args) {
    std::vector<std::string> out;
    bool options_ended = false;
    for (const std::string& arg : args) {
        if (!is_valid_utf8(arg))
            throw UsageError{fmt::format("invalid UTF-8 was detected in argument '{}'", lossy_utf8(arg))};
        if (options_ended || !arg.starts_with("--")) {
            out.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            out.push_back(arg);
            continue;
        }
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
            const std::string_view name = std::string_view(arg).substr(2, eq - 2);
            const std::string_view value = std::string_view(arg).substr(eq + 1);
            const CLI::Option* opt = long_option(app, name);
            if (is_switch(opt))
                throw UsageError{fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                             value, name)};
            if (value.empty() && opt != nullptr) {
                out.emplace_back(arg, 0, eq);
                out.emplace_back();
                continue;
            }
        }
        out.push_back(arg);
    }
    return out;
}

Args collect(const CLI::App& app) {
    Args args;
    args.port = parse_number<std::uint16_t>(*app.get_option("--port"), *single_value(*app.get_option("--port")));
    args.pin = single_value(*app.get_option("--pin"));
    args.name = single_value(*app.get_option("--name"));
    args.monitor =
        parse_number<std::uint32_t>(*app.get_option("--monitor"), *single_value(*app.get_option("--monitor")));
    args.serve_test_page = switch_value(*app.get_option("--serve-test-page"), default_serve_test_page());
    args.no_mdns = switch_value(*app.get_option("--no-mdns"), default_no_mdns());
    return args;
}

// The parser's own reports, reworded to name the offending argument first.
std::string parser_message(const CLI::App& app, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        for (const std::string& extra : app.remaining())
            if (extra != "--") return fmt::format("unexpected argument '{}' found", extra);
    }
    return e.what();
}

}  // namespace

std::unique_ptr<CLI::App> build_cli() {
    auto app = std::make_unique<CLI::App>("", kCommand);
    app->formatter(std::make_shared<HelpFormatter>());
    const auto option = [&](const char* name, const char* value_name, const char* help) {
        return app->add_option(name)->description(help)->type_name(value_name)->multi_option_policy(
            CLI::MultiOptionPolicy::TakeAll);
    };
    const auto flag = [&](const char* name, const char* help) {
        return app->add_flag(name)->description(help)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    option("--port", "PORT", "TCP port for the signaling WebSocket + test page")->default_str(default_port());
    option("--pin", "PIN", "Pairing PIN. Omit to generate a random 6-digit PIN and print it");
    option("--name", "NAME", "Friendly host name advertised to clients");
    option("--monitor", "MONITOR", "Monitor index to capture (0 = primary)")->default_str(default_monitor());
    flag("--serve-test-page", "Serve the milestone-1 browser test page from ./web at /");
    flag("--no-mdns", "Don't advertise over mDNS. Clients must then be given the IP by hand");
    app->set_help_flag("-h,--help", "Print help");
    app->set_version_flag("-V,--version", fmt::format("{} {}", kCommand, kVersion), "Print version");
    return app;
}

CliOutcome parse_args(std::span<const std::string> argv) {
    const std::string program = program_name(argv);
    auto app = build_cli();
    static_cast<HelpFormatter&>(*app->get_formatter()).program = program;
    try {
        std::vector<std::string> args = prepare(*app, argv.empty() ? argv : argv.subspan(1));
        std::reverse(args.begin(), args.end());  // the parser takes them last first
        app->parse(args);
        return collect(*app);
    } catch (const UsageError& e) {
        return usage_error(program, e.message);
    } catch (const CLI::CallForHelp&) {
        return CliExit{0, app->help(), ""};
    } catch (const CLI::CallForVersion& e) {
        return CliExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        return usage_error(program, parser_message(*app, e));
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
