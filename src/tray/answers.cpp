// The tray's readers of what the desktop program hands back; no system calls.
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "tray/client.h"

namespace torvex::tray {

namespace {

// One JSON document, white space around it allowed. The parser below would skip
// a leading byte-order mark, which is not JSON white space.
nlohmann::json parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

bool is_true(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::uint16_t> parse_runtime_port(std::string_view text) {
  const nlohmann::json doc = parse_json(text);
  const nlohmann::json* port = member(doc, "port");
  if (port == nullptr || !port->is_number_unsigned()) return std::nullopt;
  const auto value = port->get<std::uint64_t>();
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> answer_body(std::string_view answer) {
  if (!is_valid_utf8(answer)) return std::nullopt;
  const auto blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  return std::string(answer.substr(blank + 4));
}

Features parse_features(std::string_view body) {
  const nlohmann::json doc = parse_json(body);
  const nlohmann::json* features = member(doc, "features");
  const nlohmann::json* stream = member(doc, "stream");
  Features out;
  if (features != nullptr) {
    out.media = is_true(*features, "media");
    out.streaming = is_true(*features, "stream") && stream != nullptr && is_true(*stream, "running");
  }
  return out;
}

}  // namespace torvex::tray
