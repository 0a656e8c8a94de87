// A small recursive-descent JSON reader for the signaling messages.
//
// The reader's error texts and positions reach clients in "bad_json" replies,
// so they are fixed here rather than borrowed from a general JSON library.
// Positions follow one rule: the 1-based line and the byte column of the last
// character the reader consumed (`error`) or peeked at (`peek_error`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvex::net::protocol::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// One JSON value. Integers keep their class: a non-negative integer is UInt,
// a negative one Int; every other number is Float.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool is_null() const { return kind() == Kind::Null; }
};

struct Member {
  std::string key;
  Value value;
};

// A reading error. `line` 0 means the error carries no position yet.
struct ReadError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // The text alone, or "{} at line {} column {}".
  std::string message() const;
};

template <class T>
using Expected = std::expected<T, ReadError>;

// The description of a found value in "invalid type" errors: "null",
// "boolean `true`", "integer `5`", "floating point `60.0`", "string \"x\"",
// "sequence", "map".
std::string describe(const Value& value);
std::string describe_float(double value);
// Double-quoted text with backslash escapes: the debug form of a text.
std::string debug_quoted(std::string_view text);

// Syntax texts.
namespace text {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
}  // namespace text

// "invalid type: {}, expected {}" and the other templates of the binding step.
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value_integer(std::string_view integer, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "field `{}` longer than {} bytes"
std::string too_long_field(std::string_view key, std::size_t max_bytes);

// The reading primitives. The message reader drives them directly so that the
// tag of a message is recognised while the text is being read.
class Reader {
 public:
  // Nested objects and arrays read at most; the next one is an error.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t index() const { return pos_; }

  // Skips whitespace and returns the next character without consuming it.
  std::optional<char> skip_ws_peek();
  void eat() { ++pos_; }

  ReadError error(std::string_view text) const;       // at the last consumed char
  ReadError peek_error(std::string_view text) const;  // at the peeked char
  // Gives an error without position the position of the last consumed char.
  ReadError fix_position(ReadError e) const;

  // Any JSON value.
  Expected<Value> value();
  // Any JSON value, read and checked exactly like value() but not stored.
  Expected<void> skip();
  // Like value(), but an object or array is skipped and comes back empty:
  // enough to describe it as "map" or "sequence".
  Expected<Value> shallow();
  // Like shallow(), but a string longer than `max_bytes` (unescaped) is
  // read and checked without being kept: it comes back as nullopt.
  Expected<std::optional<Value>> shallow_within(std::size_t max_bytes);
  // A string; the opening quote has been consumed.
  Expected<std::string> string_body();
  // The same, checked and dropped.
  Expected<void> skip_string_body();
  // The error for a value of another type where `expected` was wanted, read
  // as far as needed to describe it (scalars are consumed, containers not).
  ReadError invalid_type_here(std::string_view expected);

  // Object and array stepping. `first` tracks the first member or element.
  // next_key: true when a key string follows (its quote is still unread),
  // false at the closing brace (not consumed).
  Expected<bool> next_key(bool& first) { return next_item(first, '}'); }
  Expected<void> colon();
  Expected<bool> next_element(bool& first) { return next_item(first, ']'); }
  // Consume the closing bracket; errors when something else follows.
  Expected<void> end_object();
  Expected<void> end_array();
  // Depth bookkeeping around a nested object or array (the bracket is the
  // next character). enter fails with "recursion limit exceeded".
  Expected<void> enter();
  void leave() { ++remaining_depth_; }

  // After a complete message: only whitespace may follow.
  Expected<void> end();

 private:
  struct Pos {
    std::size_t line;
    std::size_t column;
  };
  Pos position_of(std::size_t index) const;
  Expected<bool> next_item(bool& first, char close);
  Expected<void> ident(std::string_view rest);
  Expected<Value> number();
  Expected<Value> number_tail(bool positive, std::optional<std::uint64_t> integer, std::size_t start);
  Expected<Value> float_from(std::size_t start);
  Expected<void> escape(std::string& out);
  Expected<std::uint16_t> hex4();
  enum class Keep { All, Shape, Nothing };
  Expected<Value> read(Keep keep);
  // The string body into `out`, or checked only when `out` is null. Once
  // `out` would grow past `limit` it is emptied, the rest is only checked,
  // and `*over` is set.
  Expected<void> string_into(std::string* out, std::size_t limit = SIZE_MAX, bool* over = nullptr);
  Expected<Value> array(Keep keep);
  Expected<Value> object(Keep keep);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
};

}  // namespace torvex::net::protocol::json
