// Client of the desktop media program's HTTP API on 127.0.0.1.
//
// Every call runs synchronously on the tray's thread and reports nothing: a
// failure simply yields no value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::tray {

// The desktop program's HTTP port; 0 until it is known. Written once by
// tray_main before the window exists, only read afterwards.
extern std::uint16_t SERVER_PORT;

struct Features {
  bool media = false;
  bool streaming = false;
  friend bool operator==(const Features&, const Features&) = default;
};

// The port file: TorvexTVDesktop\runtime.json under %APPDATA% (relative to the
// current directory when APPDATA is unset or not valid Unicode).
std::filesystem::path runtime_json_path();

// The member "port" of runtime.json, when it is an integer 1..65535.
std::optional<std::uint16_t> read_runtime_port();

// Parses the text of runtime.json; the reader above without the file access.
std::optional<std::uint16_t> parse_runtime_port(std::string_view text);

// One HTTP/1.1 exchange with the desktop program; the answer's body.
std::optional<std::string> http_request(std::string_view method, std::string_view path,
                                        std::optional<std::string_view> body = std::nullopt);

// The exact request text http_request sends.
std::string build_request(std::string_view method, std::string_view path, std::string_view body);

// The body of a whole HTTP answer: what follows the first blank line; nothing
// when the answer is not UTF-8 or has no blank line.
std::optional<std::string> answer_body(std::string_view answer);

// The two switches from an /api/features answer body; both off when malformed.
Features parse_features(std::string_view body);

Features get_features();

// The switch body {"<key>":true|false}; the key is inserted unchanged.
std::string feature_body(std::string_view key, bool on);

void set_feature(std::string_view key, bool on);

// Opens http://127.0.0.1:<SERVER_PORT>/ in the default browser.
void open_dashboard();

}  // namespace torvex::tray
