#include "net/protocol/json_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/ascii.h"
#include "common/utf8.h"

namespace torvex::net::protocol::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<ReadError> err(ReadError e) { return std::unexpected(std::move(e)); }

}  // namespace

std::string ReadError::message() const {
  if (!positioned()) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_float(double value) {
  // The shortest round-trip digits, written out without an exponent, with
  // ".0" added when no fraction remains (60.0, 0.001, 1e21 as 21 digits).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  auto exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          char hex[8];
          auto r = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(u), 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::get<bool>(value.data) ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt: return "integer `" + std::to_string(std::get<std::uint64_t>(value.data)) + "`";
    case Value::Kind::Int: return "integer `" + std::to_string(std::get<std::int64_t>(value.data)) + "`";
    case Value::Kind::Float: return "floating point `" + describe_float(std::get<double>(value.data)) + "`";
    case Value::Kind::String: return "string " + debug_quoted(std::get<std::string>(value.data));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value_integer(std::string_view integer, std::string_view expected) {
  return "invalid value: integer `" + std::string(integer) + "`, expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string too_long_field(std::string_view key, std::size_t max_bytes) {
  return "field `" + std::string(key) + "` longer than " + std::to_string(max_bytes) + " bytes";
}

// --- positions ---

Reader::Pos Reader::position_of(std::size_t index) const {
  auto head = text_.substr(0, index);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  auto nl = head.rfind('\n');
  std::size_t column = nl == std::string_view::npos ? index : index - nl - 1;
  return {line, column};
}

ReadError Reader::error(std::string_view text) const {
  auto p = position_of(pos_);
  return {std::string(text), p.line, p.column};
}

ReadError Reader::peek_error(std::string_view text) const {
  auto p = position_of(std::min(text_.size(), pos_ + 1));
  return {std::string(text), p.line, p.column};
}

ReadError Reader::fix_position(ReadError e) const {
  if (e.positioned()) return e;
  auto p = position_of(pos_);
  e.line = p.line;
  e.column = p.column;
  return e;
}

std::optional<char> Reader::skip_ws_peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

// --- values ---

Expected<Value> Reader::value() { return read(Keep::All); }

Expected<Value> Reader::shallow() { return read(Keep::Shape); }

Expected<std::optional<Value>> Reader::shallow_within(std::size_t max_bytes) {
  if (skip_ws_peek() != '"') {
    auto v = shallow();
    if (!v) return err(v.error());
    return std::optional<Value>{std::move(*v)};
  }
  eat();
  std::string text;
  bool over = false;
  if (auto r = string_into(&text, max_bytes, &over); !r) return err(r.error());
  if (over) return std::optional<Value>{};
  return std::optional<Value>{Value{std::move(text)}};
}

Expected<void> Reader::skip() {
  auto v = read(Keep::Nothing);
  if (!v) return err(v.error());
  return {};
}

Expected<Value> Reader::read(Keep keep) {
  auto c = skip_ws_peek();
  if (!c) return err(peek_error(text::kEofValue));
  switch (*c) {
    case 'n':
      eat();
      if (auto r = ident("ull"); !r) return err(r.error());
      return Value{};
    case 't':
      eat();
      if (auto r = ident("rue"); !r) return err(r.error());
      return Value{true};
    case 'f':
      eat();
      if (auto r = ident("alse"); !r) return err(r.error());
      return Value{false};
    case '"': {
      eat();
      if (keep == Keep::Nothing) {
        if (auto r = skip_string_body(); !r) return err(r.error());
        return Value{};
      }
      auto s = string_body();
      if (!s) return err(s.error());
      return Value{std::move(*s)};
    }
    case '[': return array(keep);
    case '{': return object(keep);
    default:
      if (*c == '-' || is_digit(*c)) return number();
      return err(peek_error(text::kExpectedValue));
  }
}

Expected<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return err(error(text::kEofValue));
    char c = text_[pos_++];
    if (c != expected) return err(error(text::kExpectedIdent));
  }
  return {};
}

Expected<void> Reader::enter() {
  if (--remaining_depth_ == 0) return err(peek_error(text::kRecursionLimit));
  return {};
}

Expected<Value> Reader::array(Keep keep) {
  if (auto r = enter(); !r) return err(r.error());
  eat();
  Array items;
  bool first = true;
  const Keep inner = keep == Keep::All ? Keep::All : Keep::Nothing;
  for (;;) {
    auto more = next_element(first);
    if (!more) return err(more.error());
    if (!*more) break;
    auto v = read(inner);
    if (!v) return err(v.error());
    if (keep == Keep::All) items.push_back(std::move(*v));
  }
  leave();
  if (auto r = end_array(); !r) return err(r.error());
  return Value{std::move(items)};
}

Expected<Value> Reader::object(Keep keep) {
  if (auto r = enter(); !r) return err(r.error());
  eat();
  Object members;
  bool first = true;
  const Keep inner = keep == Keep::All ? Keep::All : Keep::Nothing;
  for (;;) {
    auto more = next_key(first);
    if (!more) return err(more.error());
    if (!*more) break;
    eat();
    std::string key;
    if (auto r = string_into(inner == Keep::All ? &key : nullptr); !r) return err(r.error());
    if (auto r = colon(); !r) return err(r.error());
    auto v = read(inner);
    if (!v) return err(v.error());
    if (keep == Keep::All) members.push_back(Member{std::move(key), std::move(*v)});
  }
  leave();
  if (auto r = end_object(); !r) return err(r.error());
  return Value{std::move(members)};
}

// One step through an array or an object: false at the closing bracket
// (left unread), true when an element or a key follows.
Expected<bool> Reader::next_item(bool& first, char close) {
  bool object = close == '}';
  auto c = skip_ws_peek();
  if (!c) return err(peek_error(object ? text::kEofObject : text::kEofList));
  if (*c == close) return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_ws_peek();
  } else if (first) {
    first = false;
  } else {
    return err(peek_error(object ? text::kExpectedObjectCommaOrEnd : text::kExpectedListCommaOrEnd));
  }
  if (!c) return err(peek_error(text::kEofValue));
  if (*c == close) return err(peek_error(text::kTrailingComma));
  if (object && *c != '"') return err(peek_error(text::kKeyMustBeString));
  return true;
}

Expected<void> Reader::colon() {
  auto c = skip_ws_peek();
  if (!c) return err(peek_error(text::kEofObject));
  if (*c != ':') return err(peek_error(text::kExpectedColon));
  eat();
  return {};
}

Expected<void> Reader::end_array() {
  auto c = skip_ws_peek();
  if (!c) return err(peek_error(text::kEofList));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto next = skip_ws_peek();
    return err(peek_error(next == ']' ? text::kTrailingComma : text::kTrailingCharacters));
  }
  return err(peek_error(text::kTrailingCharacters));
}

Expected<void> Reader::end_object() {
  auto c = skip_ws_peek();
  if (!c) return err(peek_error(text::kEofObject));
  if (*c == '}') {
    eat();
    return {};
  }
  return err(peek_error(*c == ',' ? text::kTrailingComma : text::kTrailingCharacters));
}

Expected<void> Reader::end() {
  if (skip_ws_peek()) return err(peek_error(text::kTrailingCharacters));
  return {};
}

// --- numbers ---

Expected<Value> Reader::number() {
  std::size_t start = pos_;
  bool positive = text_[pos_] != '-';
  if (!positive) eat();
  if (pos_ == text_.size()) return err(error(text::kEofValue));
  char c = text_[pos_++];
  if (c == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return err(peek_error(text::kInvalidNumber));
    return number_tail(positive, std::uint64_t{0}, start);
  }
  if (!is_digit(c)) return err(error(text::kInvalidNumber));
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  while (pos_ < text_.size() && is_digit(text_[pos_])) {
    auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
    if (significand > (kMax - digit) / 10) {
      // Too large for an integer: the rest is read as a float.
      while (pos_ < text_.size() && is_digit(text_[pos_])) eat();
      return number_tail(positive, std::nullopt, start);
    }
    eat();
    significand = significand * 10 + digit;
  }
  return number_tail(positive, significand, start);
}

// After the integer part: `integer` is its value, or nullopt when it did not
// fit in 64 bits.
Expected<Value> Reader::number_tail(bool positive, std::optional<std::uint64_t> integer, std::size_t start) {
  bool is_float = !integer;
  bool zero = integer == std::uint64_t{0};
  if (pos_ < text_.size() && text_[pos_] == '.') {
    eat();
    std::size_t digits = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      zero = zero && text_[pos_] == '0';
      eat();
      ++digits;
    }
    if (digits == 0) {
      return err(peek_error(pos_ == text_.size() ? text::kEofValue : text::kInvalidNumber));
    }
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    eat();
    bool positive_exp = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      eat();
    }
    if (pos_ == text_.size()) return err(error(text::kEofValue));
    char c = text_[pos_++];
    if (!is_digit(c)) return err(error(text::kInvalidNumber));
    std::int64_t exp = c - '0';
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      exp = exp * 10 + (text_[pos_] - '0');
      eat();
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        if (!zero && positive_exp) return err(error(text::kNumberOutOfRange));
        while (pos_ < text_.size() && is_digit(text_[pos_])) eat();
        return Value{positive ? 0.0 : -0.0};
      }
    }
    is_float = true;
  }
  if (is_float) return float_from(start);
  if (positive) return Value{*integer};
  // Negative integers reach down to -2^63; -0 and anything lower are floats.
  if (*integer == 0 || *integer > (std::uint64_t{1} << 63)) return Value{-static_cast<double>(*integer)};
  return Value{static_cast<std::int64_t>(0 - *integer)};
}

Expected<Value> Reader::float_from(std::size_t start) {
  auto span = text_.substr(start, pos_ - start);
  double v = 0;
  auto res = std::from_chars(span.data(), span.data() + span.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero or a subnormal.
    std::string copy(span);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return err(error(text::kNumberOutOfRange));
  }
  return Value{v};
}

// --- strings ---

Expected<std::string> Reader::string_body() {
  std::string out;
  if (auto r = string_into(&out); !r) return err(r.error());
  return out;
}

Expected<void> Reader::skip_string_body() { return string_into(nullptr); }

// Raw runs between escapes are checked one by one: an escape always yields
// whole UTF-8 sequences, so the runs are valid exactly when the whole is.
Expected<void> Reader::string_into(std::string* out, std::size_t limit, bool* over) {
  std::string scratch;  // an escape's bytes when nothing is kept
  std::size_t start = pos_;
  bool non_ascii = false;
  bool bad_utf8 = false;
  // Past the limit what was kept is checked and let go; the rest is only checked.
  auto drop = [&] {
    if (non_ascii && !is_valid_utf8(*out)) bad_utf8 = true;
    std::string().swap(*out);
    out = nullptr;
    if (over) *over = true;
  };
  auto take_run = [&] {
    std::string_view run(text_.data() + start, pos_ - start);
    if (out && out->size() + run.size() > limit) drop();
    if (out) {
      out->append(run);
    } else if (non_ascii && !bad_utf8) {
      bad_utf8 = !is_valid_utf8(run);
    }
  };
  for (;;) {
    while (pos_ < text_.size()) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      non_ascii |= b >= 0x80;
      ++pos_;
    }
    if (pos_ == text_.size()) return err(error(text::kEofString));
    char b = text_[pos_];
    if (b == '"') {
      take_run();
      ++pos_;
      if (out ? non_ascii && !is_valid_utf8(*out) : bad_utf8) return err(error(text::kInvalidCodePoint));
      return {};
    }
    if (b == '\\') {
      take_run();
      ++pos_;
      scratch.clear();
      if (auto r = escape(out ? *out : scratch); !r) return err(r.error());
      if (out && out->size() > limit) drop();
      start = pos_;
      continue;
    }
    ++pos_;
    return err(error(text::kControlCharacter));
  }
}

Expected<std::uint16_t> Reader::hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return err(error(text::kEofString));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_digit_value(text_[pos_++]);
    if (h < 0) return err(error(text::kInvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) | h);
  }
  return n;
}

Expected<void> Reader::escape(std::string& out) {
  if (pos_ == text_.size()) return err(error(text::kEofString));
  char c = text_[pos_++];
  if (c != 'u') {
    static constexpr std::string_view kFrom = "\"\\/bfnrt";
    static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
    auto i = kFrom.find(c);
    if (i == std::string_view::npos) return err(error(text::kInvalidEscape));
    out.push_back(kTo[i]);
    return {};
  }
  auto n = hex4();
  if (!n) return err(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return err(error(text::kLoneLeadingSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return err(error(text::kEofString));
    if (text_[pos_++] != expected) return err(error(text::kUnexpectedEndOfHexEscape));
  }
  auto n2 = hex4();
  if (!n2) return err(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err(error(text::kLoneLeadingSurrogate));
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)));
  return {};
}

ReadError Reader::invalid_type_here(std::string_view expected) {
  char c = pos_ < text_.size() ? text_[pos_] : '\0';
  if (c == '[' || c == '{') {
    Value shape = c == '[' ? Value{Array{}} : Value{Object{}};
    return fix_position(ReadError{invalid_type(shape, expected)});
  }
  if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || is_digit(c)) {
    auto v = value();
    if (!v) return v.error();
    return fix_position(ReadError{invalid_type(*v, expected)});
  }
  return peek_error(text::kExpectedValue);
}

}  // namespace torvex::net::protocol::json
