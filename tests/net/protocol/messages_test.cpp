// The signaling message reader (accepted texts, every error text and its
// position) and the compact writer.
#include "net/protocol/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace torvex::net::protocol {
namespace {

using Hello = ClientMsg::Hello;
using Start = ClientMsg::Start;

struct Accepted {
  std::string text;
  ClientMsg expected;
  friend void PrintTo(const Accepted& a, std::ostream* os) { *os << a.text; }
};

class ReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, ReadsTheMessage) {
  auto msg = ClientMsg::deserialize(GetParam().text);
  ASSERT_TRUE(msg) << GetParam().text << " -> " << msg.error().message();
  EXPECT_TRUE(*msg == GetParam().expected) << GetParam().text;
}

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Forms, ReaderAccepts,
    testing::Values(
        Accepted{R"({"t":"hello","pin":"1234"})", {Hello{"1234", {}, {}}}},
        Accepted{R"({"pin":"1234","t":"hello"})", {Hello{"1234", {}, {}}}},
        Accepted{R"({"t":"hello","pin":"","client":"web","v":4294967295})", {Hello{"", "web", 4294967295u}}},
        Accepted{R"(["hello","1234",null,null])", {Hello{"1234", {}, {}}}},
        Accepted{R"(["hello","1","c",2])", {Hello{"1", "c", 2u}}},
        Accepted{R"({"t":"h\u0065llo","pin":"9"})", {Hello{"9", {}, {}}}},
        // Unknown members of any type are ignored.
        Accepted{R"({"t":"hello","extra":{"a":[1,{"b":true}],"c":null},"pin":"1","n":-1.5e3,"client":null})",
                 {Hello{"1", {}, {}}}},
        Accepted{R"({"t":"start"})", {Start{}}}, Accepted{R"({"t":"start","video":null})", {Start{}}},
        Accepted{R"({"t":"start","video":{}})", {Start{VideoRequest{}}}},
        Accepted{R"({"t":"start","video":{"width":1280,"height":720,"fps":30,"bitrateKbps":5000,"monitor":1,"x":"y"}})",
                 {Start{VideoRequest{1280, 720, 30, 5000, 1}}}},
        Accepted{R"(["start",[1,2,null,4,5]])", {Start{VideoRequest{1, 2, {}, 4, 5}}}},
        Accepted{R"(["start",null])", {Start{}}},
        Accepted{R"({"t":"answer","sdp":"v=0\r\na=\u00e9\ud83d\ude00\/\"\\\b\f\t"})",
                 {ClientMsg::Answer{"v=0\r\na=\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\t"}}},
        Accepted{R"({"t":"ice","candidate":"c","sdpMlineIndex":65535,"sdpMid":"0"})",
                 {ClientMsg::Ice{"c", "0", std::uint16_t{65535}}}},
        Accepted{R"({"t":"ice","candidate":"c","sdpMLineIndex":3})", {ClientMsg::Ice{"c", {}, {}}}},
        Accepted{R"(["ice","c",null,0])", {ClientMsg::Ice{"c", {}, std::uint16_t{0}}}},
        Accepted{R"(["bye"])", {ClientMsg::Bye{}}}, Accepted{"{\"t\":\"bye\"}\n", {ClientMsg::Bye{}}},
        Accepted{" \t\r\n{\"t\" : \"bye\" , \"pin\":5} \t\r\n", {ClientMsg::Bye{}}},
        Accepted{R"({"t":"bye","pin":5,"video":[],"sdp":{"x":1}})", {ClientMsg::Bye{}}},
        // 127 levels: the message's object and 126 nested arrays.
        Accepted{R"({"t":"bye","x":)" + nested_arrays(126) + "}", {ClientMsg::Bye{}}}));

struct Refused {
  std::string text;
  std::string error;
  friend void PrintTo(const Refused& r, std::ostream* os) { *os << r.text; }
};

class ReaderRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ReaderRefuses, WithTheExactText) {
  auto msg = ClientMsg::deserialize(GetParam().text);
  ASSERT_FALSE(msg) << GetParam().text;
  EXPECT_EQ(msg.error().message(), GetParam().error) << GetParam().text;
}

constexpr const char* kTags = "expected one of `hello`, `start`, `answer`, `ice`, `bye`";

// Faults found while reading the text carry their position.
std::vector<Refused> first_stage() {
  return {
      Refused{"", "EOF while parsing a value at line 1 column 0"},
      Refused{"   ", "EOF while parsing a value at line 1 column 3"},
      Refused{"hello", "expected value at line 1 column 1"},
      Refused{R"({"pin":"1"})", "missing field `t` at line 1 column 11"},
      Refused{R"([])", "missing field `t` at line 1 column 2"},
      Refused{R"({"t":"foo"})", std::string("unknown variant `foo`, ") + kTags + " at line 1 column 10"},
      Refused{R"({"t":"Hello","pin":"1"})", std::string("unknown variant `Hello`, ") + kTags + " at line 1 column 12"},
      Refused{"{\n\"t\":\"foo\"\n}", std::string("unknown variant `foo`, ") + kTags + " at line 2 column 9"},
      Refused{R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      Refused{R"({"t":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 5"},
      Refused{R"({"t":"bye","t":"bye"})", "duplicate field `t` at line 1 column 14"},
      Refused{R"("hello")",
              "invalid type: string \"hello\", expected internally tagged enum ClientMsg at line 1 column 7"},
      Refused{"5", "invalid type: integer `5`, expected internally tagged enum ClientMsg at line 1 column 1"},
      Refused{"-2.50",
              "invalid type: floating point `-2.5`, expected internally tagged enum ClientMsg at line 1 column 5"},
      Refused{"null", "invalid type: null, expected internally tagged enum ClientMsg at line 1 column 4"},
      Refused{"true", "invalid type: boolean `true`, expected internally tagged enum ClientMsg at line 1 column 4"},
      Refused{R"({"t":"bye"} x)", "trailing characters at line 1 column 13"},
      Refused{R"({"t":"bye"}})", "trailing characters at line 1 column 12"},
      Refused{R"({"t":"bye")", "EOF while parsing an object at line 1 column 10"},
      Refused{R"(["bye")", "EOF while parsing a list at line 1 column 6"},
      Refused{R"({"t":"bye)", "EOF while parsing a string at line 1 column 9"},
      Refused{R"({"t":)", "EOF while parsing a value at line 1 column 5"},
      Refused{R"({"t" "bye"})", "expected `:` at line 1 column 6"},
      Refused{R"(["bye" 1])", "expected `,` or `]` at line 1 column 8"},
      Refused{R"({"t":"bye" "x":1})", "expected `,` or `}` at line 1 column 12"},
      Refused{R"({"t":"bye","x":nul})", "expected ident at line 1 column 19"},
      Refused{R"({"t":"bye","x":tru)", "EOF while parsing a value at line 1 column 18"},
      Refused{R"({"t":"bye",1:2})", "key must be a string at line 1 column 12"},
      Refused{R"({"t":"bye",})", "trailing comma at line 1 column 12"},
      Refused{R"(["bye",])", "trailing comma at line 1 column 8"},
      Refused{R"({"t":"bye","x":[1,]})", "trailing comma at line 1 column 19"},
      Refused{R"({"t":"bye","x":01})", "invalid number at line 1 column 17"},
      Refused{R"({"t":"bye","x":-})", "invalid number at line 1 column 17"},
      Refused{R"({"t":"bye","x":1.})", "invalid number at line 1 column 18"},
      Refused{R"({"t":"bye","x":1e+})", "invalid number at line 1 column 19"},
      Refused{R"({"t":"bye","x":1e400})", "number out of range at line 1 column 20"},
      Refused{R"({"t":"bye","x":-1e400})", "number out of range at line 1 column 21"},
      Refused{"{\"t\":\"bye\",\"x\":\"a\tb\"}",
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      Refused{R"({"t":"bye","x":"\q"})", "invalid escape at line 1 column 18"},
      Refused{R"({"t":"bye","x":"\u12G4"})", "invalid escape at line 1 column 21"},
      Refused{R"({"t":"bye","x":"\u12)", "EOF while parsing a string at line 1 column 20"},
      Refused{R"({"t":"bye","x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 22"},
      Refused{R"({"t":"bye","x":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 28"},
      Refused{R"({"t":"bye","x":"\ud800x"})", "unexpected end of hex escape at line 1 column 23"},
      Refused{"{\"t\":\"bye\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 18"},
      // Level 128: the message's object and the 127th nested array.
      Refused{R"({"t":"bye","x":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 142"},
      // A syntax fault wins over a field fault.
      Refused{R"({"t":"hello","pin":1,})", "trailing comma at line 1 column 22"}};
}

INSTANTIATE_TEST_SUITE_P(FirstStage, ReaderRefuses, testing::ValuesIn(first_stage()));

// The member "x" above is read without being kept; "v" is a field's key of
// the same length, whose value is kept: every text and position is the same.
std::vector<Refused> with_kept_member(std::vector<Refused> cases) {
  std::vector<Refused> out;
  for (auto& c : cases) {
    for (std::size_t at; (at = c.text.find("\"x\":")) != std::string::npos;) c.text.replace(at, 4, "\"v\":");
    out.push_back(std::move(c));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(FirstStageKept, ReaderRefuses, testing::ValuesIn(with_kept_member(first_stage())));

// Faults found while binding the fields carry no position.
INSTANTIATE_TEST_SUITE_P(
    SecondStage, ReaderRefuses,
    testing::Values(
        Refused{R"({"t":"hello"})", "missing field `pin`"}, Refused{R"({"t":"answer"})", "missing field `sdp`"},
        Refused{R"({"t":"ice","sdpMid":"0"})", "missing field `candidate`"},
        Refused{R"({"t":"hello","pin":"1","pin":"2"})", "duplicate field `pin`"},
        Refused{R"({"t":"hello","pin":"1","client":null,"client":"x"})", "duplicate field `client`"},
        Refused{R"({"t":"hello","pin":1234})", "invalid type: integer `1234`, expected a string"},
        Refused{R"({"t":"hello","pin":null})", "invalid type: null, expected a string"},
        Refused{R"({"t":"hello","pin":false})", "invalid type: boolean `false`, expected a string"},
        Refused{R"({"t":"hello","pin":["1"]})", "invalid type: sequence, expected a string"},
        Refused{R"({"t":"hello","pin":{}})", "invalid type: map, expected a string"},
        Refused{R"({"t":"hello","pin":"1","client":7})", "invalid type: integer `7`, expected a string"},
        Refused{R"({"t":"hello","pin":"1","v":"1"})", "invalid type: string \"1\", expected u32"},
        Refused{R"({"t":"start","video":5})", "invalid type: integer `5`, expected struct VideoRequest"},
        Refused{R"({"t":"start","video":"x\"\\\n\u001b"})",
                R"(invalid type: string "x\"\\\n\u{1b}", expected struct VideoRequest)"},
        Refused{R"({"t":"start","video":{"fps":60.0}})", "invalid type: floating point `60.0`, expected u32"},
        Refused{R"({"t":"start","video":{"fps":1e2}})", "invalid type: floating point `100.0`, expected u32"},
        Refused{R"({"t":"start","video":{"fps":0.000001}})", "invalid type: floating point `0.000001`, expected u32"},
        Refused{R"({"t":"start","video":{"fps":-0}})", "invalid type: floating point `-0.0`, expected u32"},
        Refused{R"({"t":"start","video":{"fps":18446744073709551616}})",
                "invalid type: floating point `18446744073709552000.0`, expected u32"},
        Refused{R"({"t":"start","video":{"fps":-9223372036854775809}})",
                "invalid type: floating point `-9223372036854776000.0`, expected u32"},
        Refused{R"({"t":"start","video":{"width":-1}})", "invalid value: integer `-1`, expected u32"},
        Refused{R"({"t":"start","video":{"width":-9223372036854775808}})",
                "invalid value: integer `-9223372036854775808`, expected u32"},
        Refused{R"({"t":"start","video":{"width":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        Refused{R"({"t":"start","video":{"width":18446744073709551615}})",
                "invalid value: integer `18446744073709551615`, expected u32"},
        Refused{R"({"t":"start","video":{"fps":1,"fps":null}})", "duplicate field `fps`"},
        Refused{R"({"t":"start","video":[1,2,3,4]})", "invalid length 4, expected struct VideoRequest with 5 elements"},
        Refused{R"({"t":"start","video":[1,2,3,4,5,6]})", "invalid length 6, expected 5 elements in sequence"},
        Refused{R"({"t":"ice","candidate":"c","sdpMlineIndex":65536})", "invalid value: integer `65536`, expected u16"},
        Refused{R"(["bye",1])", "invalid length 1, expected 0 elements in sequence"},
        Refused{R"(["hello","1"])", "invalid length 1, expected struct variant ClientMsg::Hello with 3 elements"},
        Refused{R"(["hello","1",null,null,null])", "invalid length 4, expected 3 elements in sequence"},
        Refused{R"(["hello",null,null,null])", "invalid type: null, expected a string"},
        Refused{R"(["start"])", "invalid length 0, expected struct variant ClientMsg::Start with 1 element"},
        Refused{R"(["start",null,1])", "invalid length 2, expected 1 element in sequence"},
        Refused{R"(["answer"])", "invalid length 0, expected struct variant ClientMsg::Answer with 1 element"},
        Refused{R"(["ice","c"])", "invalid length 1, expected struct variant ClientMsg::Ice with 3 elements"},
        // Surplus elements are counted, whatever they hold.
        Refused{R"(["bye",1,[2,[3]],{"a":{"b":4}},"s"])", "invalid length 4, expected 0 elements in sequence"},
        Refused{R"(["hello","1",null,null,[1,2],{}])", "invalid length 5, expected 3 elements in sequence"},
        Refused{R"({"t":"start","video":[1,2,3,4,5,[6],{"x":7}]})",
                "invalid length 7, expected 5 elements in sequence"},
        Refused{R"(["start",[1,2,3,4,5,6]])", "invalid length 6, expected 5 elements in sequence"},
        Refused{R"({"t":"start","video":{"fps":[1,[2]]}})", "invalid type: sequence, expected u32"},
        Refused{R"({"t":"start","video":{"x":{"fps":1},"fps":{"y":[]}}})", "invalid type: map, expected u32"},
        // The first fault in reading order wins: a field fault before trailing characters.
        Refused{R"({"t":"hello"} x)", "missing field `pin`"},
        Refused{R"({"t":"hello","pin":1,"pin":2})", "invalid type: integer `1`, expected a string"}));

struct Written {
  ServerMsg msg;
  std::string json;
  friend void PrintTo(const Written& w, std::ostream* os) { *os << w.json; }
};

class Writer : public testing::TestWithParam<Written> {};

TEST_P(Writer, WritesCompactJson) {
  auto text = GetParam().msg.to_json();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Writer,
    testing::Values(
        Written{ServerMsg::error(ErrorCode::BadPin, "pairing PIN did not match"),
                R"({"t":"error","code":"bad_pin","message":"pairing PIN did not match"})"},
        Written{ServerMsg::error(ErrorCode::StartFailed, "a: b"),
                R"({"t":"error","code":"start_failed","message":"a: b"})"},
        Written{
            {ServerMsg::Ice{"candidate:1 1 UDP 1 1.2.3.4 5 typ host", {}, {}}},
            R"({"t":"ice","candidate":"candidate:1 1 UDP 1 1.2.3.4 5 typ host","sdpMid":null,"sdpMlineIndex":null})"},
        Written{{ServerMsg::Ice{"c", "0", std::uint16_t{65535}}},
                R"({"t":"ice","candidate":"c","sdpMid":"0","sdpMlineIndex":65535})"},
        Written{{ServerMsg::Welcome{"PC", "0000abcd", 1, {}, {}}},
                R"({"t":"welcome","hostName":"PC","sessionId":"0000abcd","v":1,"iceServers":[],"displays":[]})"},
        Written{{ServerMsg::Welcome{"Den",
                                    "ffffffff",
                                    1,
                                    {"stun:a", "stun:b"},
                                    {{0, "\\\\.\\DISPLAY1", 1920, 1080}, {2, "B", 4294967295u, 0}}}},
                R"({"t":"welcome","hostName":"Den","sessionId":"ffffffff","v":1,"iceServers":["stun:a","stun:b"],)"
                R"("displays":[{"index":0,"name":"\\\\.\\DISPLAY1","width":1920,"height":1080},)"
                R"({"index":2,"name":"B","width":4294967295,"height":0}]})"},
        Written{{ServerMsg::Offer{"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}},
                R"({"t":"offer","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})"},
        Written{{ServerMsg::Offer{std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\0", 14)}},
                "{\"t\":\"offer\",\"sdp\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\\u0000\"}"}));

TEST(WriterFailure, TextThatIsNotUtf8IsRefused) {
  EXPECT_FALSE((ServerMsg{ServerMsg::Offer{"v=0\xff"}}.to_json()));
  EXPECT_FALSE((ServerMsg{ServerMsg::Welcome{"PC\xed\xa0\x80", "00000000", 1, {}, {}}}.to_json()));
}

TEST(WriterRoundTrip, WrittenTextsReadBackUnchanged) {
  // The writer's escapes are the reader's: an answer written as an offer
  // text reads back as the same bytes.
  std::string sdp = "a=\"x\"\\\r\n\x01\xC3\xA9/";
  auto json = ServerMsg{ServerMsg::Offer{sdp}}.to_json();
  ASSERT_TRUE(json);
  std::string as_answer = *json;
  as_answer.replace(as_answer.find("\"offer\""), 7, "\"answer\"");
  auto back = ClientMsg::deserialize(as_answer);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(std::get<ClientMsg::Answer>(back->value).sdp, sdp);
}

}  // namespace
}  // namespace torvex::net::protocol

// ---- memory: what the reader keeps ----

namespace torvex::net::protocol::heap {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
}  // namespace torvex::net::protocol::heap

// Counts the bytes the program holds on the heap, for the tests below.
void* operator new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (!block) throw std::bad_alloc();
  *block = size;
  const std::size_t now = torvex::net::protocol::heap::live += size;
  auto& peak = torvex::net::protocol::heap::peak;
  for (std::size_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
  }
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
// Kept out of line: inlined where GCC takes a block for ::operator new's own,
// reading the size before it looks like a read out of bounds to GCC 12.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  torvex::net::protocol::heap::live -= *block;
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace torvex::net::protocol {
namespace {

// The most the heap held above its level before, while `text` was read.
std::size_t peak_while_reading(const std::string& text, std::string& result) {
  heap::peak = heap::live.load();
  const std::size_t before = heap::live;
  auto msg = ClientMsg::deserialize(text);
  result = msg ? "ok" : msg.error().message();
  return heap::peak - before;
}

// A text, the reader's result ("ok" or the error's message), and the heap
// it may use above the text's own size while reading it.
struct MemoryCase {
  const char* name;
  std::string text;
  std::string result;
  std::size_t allowed;
};

void expect_results_within(const std::vector<MemoryCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    const std::size_t peak = peak_while_reading(c.text, result);
    EXPECT_EQ(result, c.result);
    EXPECT_LE(peak, c.allowed) << "for a text of " << c.text.size() << " bytes";
  }
}

TEST(ReaderMemory, KeepsOnlyWhatAFieldCanUse) {
  constexpr std::size_t kSize = 1 << 20;
  auto repeat = [](std::string_view piece, std::string_view head, std::string_view tail) {
    std::string out(head);
    while (out.size() < kSize) out += piece;
    out += tail;
    return out;
  };
  expect_results_within({
      {"unknown member", repeat(R"([1,{"a":"b","c":[true,null]}],)", R"({"t":"bye","x":[)", "0]}"), "ok", 4096},
      {"surplus elements", repeat(R"({"a":[1]},)", R"(["bye",)", "0]"),
       "invalid length " + std::to_string((kSize - 7) / 10 + 2) + ", expected 0 elements in sequence", 4096},
      {"unknown video members", repeat(R"("q":[{}],)", R"({"t":"start","video":{)", R"("fps":1}})"), "ok", 4096},
      {"container under a field's key", repeat(R"([[1],2],)", R"({"t":"hello","pin":[)", "0]}"),
       "invalid type: sequence, expected a string", 4096},
      // A kept text costs its own size, once.
      {"long PIN", repeat("a", R"({"t":"hello","pin":")", R"("})"), "ok", kSize + 4096},
  });
}

// An answer's SDP and an ice's candidate are bounded; a longer text is
// refused, and only what is within the bound is ever held while it is read.
TEST(ReaderBounds, LongAnswerAndCandidateTextsAreRefusedWithoutBeingKept) {
  const std::string at_sdp_bound(kMaxAnswerSdpBytes, 'a');
  const std::string over_sdp(kMaxAnswerSdpBytes + 1, 'a');
  const std::string long_sdp(1 << 20, 'a');
  const std::string escapes = [] {
    std::string s;
    for (int i = 0; i < (1 << 18); ++i) s += "\\r\\n";
    return s;
  }();
  std::string escaped_within;  // six bytes of text for each byte kept
  for (std::size_t i = 0; i < kMaxAnswerSdpBytes; ++i) escaped_within += "\\u0041";
  const std::string at_candidate_bound(kMaxCandidateBytes, 'c');
  const std::string over_candidate(kMaxCandidateBytes + 1, 'c');
  const std::string sdp_refused = "field `sdp` longer than 65536 bytes";
  const std::string candidate_refused = "field `candidate` longer than 4096 bytes";
  const std::size_t bound_held = kMaxAnswerSdpBytes + 4096;
  expect_results_within({
      {"sdp at the bound", R"({"t":"answer","sdp":")" + at_sdp_bound + R"("})", "ok", bound_held},
      {"sdp one byte over", R"({"t":"answer","sdp":")" + over_sdp + R"("})", sdp_refused, bound_held},
      {"long sdp", R"({"t":"answer","sdp":")" + long_sdp + R"("})", sdp_refused, bound_held},
      {"long sdp of escapes", R"({"t":"answer","sdp":")" + escapes + R"("})", sdp_refused, 3 * bound_held},
      {"escaped sdp within the bound once read", R"({"t":"answer","sdp":")" + escaped_within + R"("})", "ok",
       3 * bound_held},
      {"long sdp before the tag", R"({"sdp":")" + long_sdp + R"(","t":"answer"})", sdp_refused, bound_held},
      {"long sdp, array form", R"(["answer",")" + long_sdp + R"("])", sdp_refused, bound_held},
      {"long sdp, then a syntax fault", R"({"t":"answer","sdp":")" + long_sdp + R"(" x})",
       "expected `,` or `}` at line 1 column " + std::to_string(long_sdp.size() + 24), bound_held},
      {"long sdp that is not UTF-8", "{\"t\":\"answer\",\"sdp\":\"\xff" + long_sdp + "\"}",
       "invalid unicode code point at line 1 column " + std::to_string(long_sdp.size() + 23), bound_held},
      {"long sdp in a hello is ignored", R"({"t":"hello","pin":"1","sdp":")" + long_sdp + R"("})", "ok", bound_held},
      {"candidate at the bound", R"({"t":"ice","candidate":")" + at_candidate_bound + R"("})", "ok", bound_held},
      {"candidate one byte over", R"({"t":"ice","candidate":")" + over_candidate + R"("})", candidate_refused,
       bound_held},
      {"long candidate, array form", R"(["ice",")" + long_sdp + R"(",null,null])", candidate_refused, bound_held},
      {"long sdp in an ice is ignored", R"({"t":"ice","candidate":"c","sdp":")" + long_sdp + R"("})", "ok", bound_held},
  });
  auto kept = ClientMsg::deserialize(R"({"t":"answer","sdp":")" + escaped_within + R"("})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<ClientMsg::Answer>(kept->value).sdp, std::string(kMaxAnswerSdpBytes, 'A'));
}

}  // namespace
}  // namespace torvex::net::protocol
