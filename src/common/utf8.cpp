#include "common/utf8.h"

#include <cstdint>

namespace torvex {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How many bytes the lead byte's bit pattern announces, 0 for a continuation
// byte or 0xF8..0xFF.
std::size_t announced_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

constexpr bool is_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
constexpr bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

template <class Unit>
std::string units_to_utf8(std::basic_string_view<Unit> units, LoneSurrogate lone) {
  const auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint16_t>(units[i])); };
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = at(i);
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(at(i + 1))) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (at(i + 1) - 0xDC00));
      ++i;
    } else if (is_surrogate(u) && lone == LoneSurrogate::Replace) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view bytes) {
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (bytes.empty()) return {};
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = announced_length(lead);
  if (length == 0 || bytes.size() < length) return {};
  if (length == 1) return {lead, 1};
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(b)) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < kMin[length] || cp > 0x10FFFF || is_surrogate(cp)) return {};
  return {cp, length};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = decode_utf8(bytes).length;
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes, Substitution substitution) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const std::size_t n = decode_utf8(bytes).length; n != 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;
    }
    out += "\xEF\xBF\xBD";
    std::size_t skip = 1;
    if (substitution == Substitution::PerSequence) {
      const std::size_t announced = announced_length(static_cast<unsigned char>(bytes[0]));
      while (skip < announced && skip < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[skip])))
        ++skip;
    }
    bytes.remove_prefix(skip);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_to_utf8(std::u16string_view units, LoneSurrogate lone) { return units_to_utf8(units, lone); }

std::string utf16_to_utf8(std::wstring_view units, LoneSurrogate lone) { return units_to_utf8(units, lone); }

}  // namespace torvex
