#include "net/protocol/messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "common/utf8.h"
#include "net/protocol/json_reader.h"

namespace torvex::net::protocol {

namespace {

using json::Array;
using json::Expected;
using json::Object;
using json::Reader;
using json::ReadError;
using json::Value;

enum class Tag { Hello, Start, Answer, Ice, Bye };

constexpr std::array<std::string_view, 5> kTagNames = {"hello", "start", "answer", "ice", "bye"};
constexpr std::string_view kMsgExpectation = "internally tagged enum ClientMsg";
constexpr std::string_view kTagExpectation = "variant identifier";

// What the first reading step keeps: the tag, and the other members (object
// form) or the elements after the tag (array form).
struct Tagged {
  Tag tag;
  std::variant<Object, Array> rest;
  // Keys of bounded fields whose text was too long to keep.
  std::vector<std::string> too_long = {};
};

// The bound on a text field's length, by the field's key.
std::optional<std::size_t> text_bound(std::string_view key) {
  if (key == "sdp") return kMaxAnswerSdpBytes;
  if (key == "candidate") return kMaxCandidateBytes;
  return std::nullopt;
}

// A member's or element's value; a text longer than the bound of `key` (if
// it has one) is left out, and `key` is listed in `too_long` instead.
Expected<Value> read_bounded(Reader& r, std::string_view key, std::vector<std::string>& too_long) {
  const auto bound = text_bound(key);
  if (!bound) return r.shallow();
  auto v = r.shallow_within(*bound);
  if (!v) return std::unexpected(v.error());
  if (*v) return std::move(**v);
  too_long.emplace_back(key);
  return Value{std::string()};
}

Expected<Tag> read_tag(Reader& r) {
  auto c = r.skip_ws_peek();
  if (!c) return std::unexpected(r.peek_error(json::text::kEofValue));
  if (*c != '"') return std::unexpected(r.invalid_type_here(kTagExpectation));
  r.eat();
  auto name = r.string_body();
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < kTagNames.size(); ++i) {
    if (*name == kTagNames[i]) return static_cast<Tag>(i);
  }
  return std::unexpected(r.fix_position(
      ReadError{"unknown variant `" + *name + "`, expected one of `hello`, `start`, `answer`, `ice`, `bye`"}));
}

// An error of the message's own level that carries no position yet gets the
// position where the reader stands once the closing bracket, if it is next,
// has been consumed.
template <class End>
std::unexpected<ReadError> close_and_fix(Reader& r, End end, std::string text) {
  r.leave();
  (void)(r.*end)();
  return std::unexpected(r.fix_position(ReadError{std::move(text)}));
}

// Only what a field can use is kept: the members whose key is some field's,
// with scalars as they are and containers reduced to their shape (a video
// request keeps its own fields). Everything else is read, checked and
// dropped. A kept array holds at most as many elements as there are fields;
// when the text had more, one further element counts the rest.
constexpr std::array<std::string_view, 8> kFieldKeys = {"pin", "client",    "v",      "video",
                                                        "sdp", "candidate", "sdpMid", "sdpMlineIndex"};
constexpr std::array<std::string_view, 5> kVideoKeys = {"width", "height", "fps", "bitrateKbps", "monitor"};

bool one_of(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The next member's key, its quotes consumed; nullopt at the closing brace.
Expected<std::optional<std::string>> next_member_key(Reader& r, bool& first) {
  auto more = r.next_key(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::string>{};
  r.eat();
  auto key = r.string_body();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>{std::move(*key)};
}

// The elements after the opening bracket (already consumed, depth entered).
template <class ReadValue>
Expected<Array> read_elements(Reader& r, bool& first, std::size_t keep, ReadValue read_value) {
  Array kept;
  std::uint64_t surplus = 0;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (kept.size() < keep) {
      auto v = read_value(r);
      if (!v) return std::unexpected(v.error());
      kept.push_back(std::move(*v));
    } else {
      if (auto e = r.skip(); !e) return std::unexpected(e.error());
      ++surplus;
    }
  }
  if (surplus > 0) kept.push_back(Value{surplus});
  return kept;
}

// A video request: an object or array keeps its five fields; anything else
// is read as a field value.
Expected<Value> read_video(Reader& r) {
  auto c = r.skip_ws_peek();
  if (c == '[') {
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    r.eat();
    bool first = true;
    auto items = read_elements(r, first, kVideoKeys.size(), [](Reader& x) { return x.shallow(); });
    if (!items) return std::unexpected(items.error());
    r.leave();
    if (auto e = r.end_array(); !e) return std::unexpected(e.error());
    return Value{std::move(*items)};
  }
  if (c != '{') return r.shallow();
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  Object kept;
  bool first = true;
  for (;;) {
    auto key = next_member_key(r, first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto e = r.colon(); !e) return std::unexpected(e.error());
    if (!one_of(**key, kVideoKeys)) {
      if (auto e = r.skip(); !e) return std::unexpected(e.error());
      continue;
    }
    auto v = r.shallow();
    if (!v) return std::unexpected(v.error());
    kept.push_back(json::Member{std::move(**key), std::move(*v)});
  }
  r.leave();
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  return Value{std::move(kept)};
}

Expected<Tagged> read_object_form(Reader& r) {
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  std::optional<Tag> tag;
  Object kept;
  std::vector<std::string> too_long;
  bool first = true;
  for (;;) {
    auto key = next_member_key(r, first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "t") {
      if (tag) return close_and_fix(r, &Reader::end_object, json::duplicate_field("t"));
      if (auto e = r.colon(); !e) return std::unexpected(e.error());
      auto t = read_tag(r);
      if (!t) return std::unexpected(t.error());
      tag = *t;
      continue;
    }
    if (auto e = r.colon(); !e) return std::unexpected(e.error());
    if (!one_of(**key, kFieldKeys)) {
      if (auto e = r.skip(); !e) return std::unexpected(e.error());
      continue;
    }
    auto v = **key == "video" ? read_video(r) : read_bounded(r, **key, too_long);
    if (!v) return std::unexpected(v.error());
    kept.push_back(json::Member{std::move(**key), std::move(*v)});
  }
  if (!tag) return close_and_fix(r, &Reader::end_object, json::missing_field("t"));
  r.leave();
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  return Tagged{*tag, std::move(kept), std::move(too_long)};
}

std::size_t field_count(Tag tag) {
  switch (tag) {
    case Tag::Hello:
    case Tag::Ice: return 3;
    case Tag::Start:
    case Tag::Answer: return 1;
    case Tag::Bye: return 0;
  }
  return 0;
}

Expected<Tagged> read_array_form(Reader& r) {
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (!*more) return close_and_fix(r, &Reader::end_array, json::missing_field("t"));
  auto tag = read_tag(r);
  if (!tag) return std::unexpected(tag.error());
  // The first field of an answer and of an ice is a bounded text.
  const std::string_view first_key = *tag == Tag::Answer ? "sdp" : *tag == Tag::Ice ? "candidate" : "";
  std::vector<std::string> too_long;
  std::size_t index = 0;
  auto kept = read_elements(r, first, field_count(*tag), [&](Reader& x) -> Expected<Value> {
    if (*tag == Tag::Start) return read_video(x);
    return read_bounded(x, index++ == 0 ? first_key : std::string_view(), too_long);
  });
  if (!kept) return std::unexpected(kept.error());
  r.leave();
  if (auto e = r.end_array(); !e) return std::unexpected(e.error());
  return Tagged{*tag, std::move(*kept), std::move(too_long)};
}

Expected<Tagged> read_tagged(Reader& r) {
  auto c = r.skip_ws_peek();
  if (!c) return std::unexpected(r.peek_error(json::text::kEofValue));
  if (*c == '{') return read_object_form(r);
  if (*c == '[') return read_array_form(r);
  return std::unexpected(r.invalid_type_here(kMsgExpectation));
}

// --- binding the kept values to a variant's fields ---

template <class T>
using Bound = std::expected<T, std::string>;

Bound<std::string> text_field(Value& v) {
  if (auto* s = std::get_if<std::string>(&v.data)) return std::move(*s);
  return std::unexpected(json::invalid_type(v, "a string"));
}

template <class Int>
Bound<Int> int_field(const Value& v, std::string_view expectation) {
  if (auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u <= std::numeric_limits<Int>::max()) return static_cast<Int>(*u);
    return std::unexpected(json::invalid_value_integer(std::to_string(*u), expectation));
  }
  if (auto* i = std::get_if<std::int64_t>(&v.data)) {
    return std::unexpected(json::invalid_value_integer(std::to_string(*i), expectation));
  }
  return std::unexpected(json::invalid_type(v, expectation));
}

template <class T, class F>
Bound<std::optional<T>> optional_field(Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

Bound<std::optional<std::string>> optional_text(Value& v) { return optional_field<std::string>(v, text_field); }
Bound<std::optional<std::uint32_t>> optional_u32(Value& v) {
  return optional_field<std::uint32_t>(v, [](Value& x) { return int_field<std::uint32_t>(x, "u32"); });
}
Bound<std::optional<std::uint16_t>> optional_u16(Value& v) {
  return optional_field<std::uint16_t>(v, [](Value& x) { return int_field<std::uint16_t>(x, "u16"); });
}

template <class Out, class R>
std::optional<std::string> assign(Out& out, Bound<R> r) {
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// The number of elements the text held, for an array kept with `fields` fields.
std::size_t element_count(const Array& items, std::size_t fields) {
  if (items.size() <= fields) return items.size();
  return fields + static_cast<std::size_t>(std::get<std::uint64_t>(items[fields].data));
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

// The fields of one record type, in order: their JSON keys, which of them
// are required, the expectation for a too-short array, and a setter
// `set(out, index, value)` that returns an error text or nothing.
template <class T, std::size_t N, class Set>
struct Fields {
  std::array<std::string_view, N> keys;
  std::array<bool, N> required;
  std::string_view short_array;
  Set set;

  Bound<T> bind(Value& v) const {
    if (auto* members = std::get_if<Object>(&v.data)) return bind(*members);
    return bind(std::get<Array>(v.data));
  }

  Bound<T> bind(Object& members) const {
    T out{};
    std::array<bool, N> seen{};
    for (auto& m : members) {
      std::size_t i = 0;
      while (i < N && keys[i] != m.key) ++i;
      if (i == N) continue;
      if (seen[i]) return std::unexpected(json::duplicate_field(keys[i]));
      seen[i] = true;
      if (auto e = set(out, i, m.value)) return std::unexpected(std::move(*e));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) return std::unexpected(json::missing_field(keys[i]));
    }
    return out;
  }

  Bound<T> bind(Array& items) const {
    T out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= items.size()) return std::unexpected(json::invalid_length(i, short_array));
      if (auto e = set(out, i, items[i])) return std::unexpected(std::move(*e));
    }
    if (items.size() > N) {
      return std::unexpected(json::invalid_length(element_count(items, N), elements_in_sequence(N)));
    }
    return out;
  }
};

template <class T, std::size_t N, class Set>
Fields<T, N, Set> fields(std::array<std::string_view, N> keys, std::array<bool, N> required,
                         std::string_view short_array, Set set) {
  return {keys, required, short_array, set};
}

const auto kVideoFields = fields<VideoRequest, 5>(
    {"width", "height", "fps", "bitrateKbps", "monitor"}, {false, false, false, false, false},
    "struct VideoRequest with 5 elements", [](VideoRequest& o, std::size_t i, Value& v) {
      std::optional<std::uint32_t>* slots[] = {&o.width, &o.height, &o.fps, &o.bitrate_kbps, &o.monitor};
      return assign(*slots[i], optional_u32(v));
    });

Bound<std::optional<VideoRequest>> optional_video(Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::optional<VideoRequest>{};
    case Value::Kind::Object:
    case Value::Kind::Array: {
      auto r = kVideoFields.bind(v);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::optional<VideoRequest>{*r};
    }
    default: return std::unexpected(json::invalid_type(v, "struct VideoRequest"));
  }
}

const auto kHelloFields = fields<ClientMsg::Hello, 3>({"pin", "client", "v"}, {true, false, false},
                                                      "struct variant ClientMsg::Hello with 3 elements",
                                                      [](ClientMsg::Hello& o, std::size_t i, Value& v) {
                                                        if (i == 0) return assign(o.pin, text_field(v));
                                                        if (i == 1) return assign(o.client, optional_text(v));
                                                        return assign(o.v, optional_u32(v));
                                                      });

const auto kStartFields = fields<ClientMsg::Start, 1>(
    {"video"}, {false}, "struct variant ClientMsg::Start with 1 element",
    [](ClientMsg::Start& o, std::size_t, Value& v) { return assign(o.video, optional_video(v)); });

const auto kAnswerFields = fields<ClientMsg::Answer, 1>(
    {"sdp"}, {true}, "struct variant ClientMsg::Answer with 1 element",
    [](ClientMsg::Answer& o, std::size_t, Value& v) { return assign(o.sdp, text_field(v)); });

const auto kIceFields = fields<ClientMsg::Ice, 3>({"candidate", "sdpMid", "sdpMlineIndex"}, {true, false, false},
                                                  "struct variant ClientMsg::Ice with 3 elements",
                                                  [](ClientMsg::Ice& o, std::size_t i, Value& v) {
                                                    if (i == 0) return assign(o.candidate, text_field(v));
                                                    if (i == 1) return assign(o.sdp_mid, optional_text(v));
                                                    return assign(o.sdp_mline_index, optional_u16(v));
                                                  });

// `bounded` names the variant's bounded text field, if it has one.
template <class F>
Bound<ClientMsg> bind_with(const F& f, Tagged& t, std::string_view bounded = {}) {
  auto r = std::visit([&](auto& rest) { return f.bind(rest); }, t.rest);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!bounded.empty() && std::find(t.too_long.begin(), t.too_long.end(), bounded) != t.too_long.end()) {
    return std::unexpected(json::too_long_field(bounded, *text_bound(bounded)));
  }
  return ClientMsg{std::move(*r)};
}

Bound<ClientMsg> bind(Tagged& t) {
  switch (t.tag) {
    case Tag::Hello: return bind_with(kHelloFields, t);
    case Tag::Start: return bind_with(kStartFields, t);
    case Tag::Answer: return bind_with(kAnswerFields, t, "sdp");
    case Tag::Ice: return bind_with(kIceFields, t, "candidate");
    case Tag::Bye:
      // Members are ignored; elements after the tag are not allowed.
      if (auto* items = std::get_if<Array>(&t.rest); items && !items->empty()) {
        return std::unexpected(json::invalid_length(element_count(*items, 0), elements_in_sequence(0)));
      }
      return ClientMsg{ClientMsg::Bye{}};
  }
  return std::unexpected(std::string("unreachable tag"));
}

// --- writing ---

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  bool ok() const { return ok_; }

  JsonWriter& key(std::string_view k) {
    if (need_comma_) out_.push_back(',');
    out_.push_back('"');
    out_ += k;
    out_ += "\":";
    need_comma_ = false;
    return *this;
  }
  JsonWriter& text(std::string_view s) {
    if (!is_valid_utf8(s)) ok_ = false;
    out_.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
        }
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_.push_back('"');
    return value_done();
  }
  template <class Int>
  JsonWriter& integer(Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return value_done();
  }
  JsonWriter& null() {
    out_ += "null";
    return value_done();
  }
  template <class T, class F>
  JsonWriter& optional(const std::optional<T>& v, F&& write) {
    if (!v) return null();
    return write(*v);
  }
  JsonWriter& begin(char bracket) {
    if (need_comma_) out_.push_back(',');
    out_.push_back(bracket);
    need_comma_ = false;
    return *this;
  }
  JsonWriter& end(char bracket) {
    out_.push_back(bracket);
    return value_done();
  }
  // Array elements and object values both follow a comma when not first.
  JsonWriter& element() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
    return *this;
  }

 private:
  JsonWriter& value_done() {
    need_comma_ = true;
    return *this;
  }

  std::string& out_;
  bool need_comma_ = false;
  bool ok_ = true;
};

void write_ice(JsonWriter& w, const ServerMsg::Ice& m) {
  w.key("candidate").text(m.candidate);
  w.key("sdpMid").optional(m.sdp_mid, [&](const std::string& s) -> JsonWriter& { return w.text(s); });
  w.key("sdpMlineIndex").optional(m.sdp_mline_index, [&](std::uint16_t i) -> JsonWriter& { return w.integer(i); });
}

void write_welcome(JsonWriter& w, const ServerMsg::Welcome& m) {
  w.key("hostName").text(m.host_name);
  w.key("sessionId").text(m.session_id);
  w.key("v").integer(m.v);
  w.key("iceServers").begin('[');
  for (const auto& s : m.ice_servers) w.element().text(s);
  w.end(']');
  w.key("displays").begin('[');
  for (const auto& d : m.displays) {
    w.element().begin('{');
    w.key("index").integer(d.index);
    w.key("name").text(d.name);
    w.key("width").integer(d.width);
    w.key("height").integer(d.height);
    w.end('}');
  }
  w.end(']');
}

}  // namespace

Result<ClientMsg> ClientMsg::deserialize(std::string_view text) {
  Reader r(text);
  auto tagged = read_tagged(r);
  if (!tagged) return fail(tagged.error().message());
  auto msg = bind(*tagged);
  if (!msg) return fail(std::move(msg.error()));
  if (auto e = r.end(); !e) return fail(e.error().message());
  return std::move(*msg);
}

std::string_view code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::BadJson: return "bad_json";
    case ErrorCode::Unauthorized: return "unauthorized";
    case ErrorCode::BadPin: return "bad_pin";
    case ErrorCode::StartFailed: return "start_failed";
  }
  return "";
}

Result<std::string> ServerMsg::to_json() const {
  std::string out;
  out.reserve(64);
  JsonWriter w(out);
  w.begin('{');
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Welcome>) {
          w.key("t").text("welcome");
          write_welcome(w, m);
        } else if constexpr (std::is_same_v<M, Offer>) {
          w.key("t").text("offer");
          w.key("sdp").text(m.sdp);
        } else if constexpr (std::is_same_v<M, Ice>) {
          w.key("t").text("ice");
          write_ice(w, m);
        } else {
          w.key("t").text("error");
          w.key("code").text(code_text(m.code));
          w.key("message").text(m.message);
        }
      },
      value);
  w.end('}');
  if (!w.ok()) return fail("a text of the message is not valid UTF-8");
  return out;
}

}  // namespace torvex::net::protocol
