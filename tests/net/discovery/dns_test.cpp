#include "net/discovery/dns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace dns = torvex::net::discovery::dns;

namespace {

dns::Name name(std::string_view text) {
  auto n = dns::Name::parse(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(dns::Name{});
}

dns::Record record(std::string_view owner, uint16_t type, dns::RData data, uint32_t ttl = 120, bool flush = true) {
  dns::Record r;
  r.name = name(owner);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  r.data = std::move(data);
  return r;
}

// A header with the given section counts followed by `body`.
std::vector<uint8_t> packet(uint16_t qd, uint16_t an, std::vector<uint8_t> body) {
  std::vector<uint8_t> p = {0, 0, 0x84, 0, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

dns::Message sample_message() {
  dns::Message m;
  m.id = 0x1234;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.questions.push_back({name("_torvextv._tcp.local."), dns::kPtr, dns::kClassIn, true});
  m.answers.push_back(record("_torvextv._tcp.local.", dns::kPtr,
                             dns::PtrData{name("Living-Room-PC-stream._torvextv._tcp.local.")}, 4500, false));
  m.answers.push_back(record("Living-Room-PC-stream._torvextv._tcp.local.", dns::kSrv,
                             dns::SrvData{0, 0, 47990, name("Living-Room-PC.local.")}));
  m.answers.push_back(record("Living-Room-PC-stream._torvextv._tcp.local.", dns::kTxt,
                             dns::TxtData{{"name=Living Room PC", "app=stream", "", "v=1"}}, 4500));
  m.authorities.push_back(record("Living-Room-PC.local.", dns::kA, dns::AData{{10, 0, 0, 1}}));
  m.additionals.push_back(record("Living-Room-PC.local.", dns::kAaaa,
                                 dns::AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  m.additionals.push_back(record("x.local.", dns::kNsec, dns::RawData{{1, 2, 3}}));
  return m;
}

TEST(DnsName, PresentationFormEscapesDotsBackslashesAndControlBytes) {
  struct Case {
    std::vector<std::string> labels;
    std::string text;
  };
  const Case cases[] = {
      {{}, "."},
      {{"PC", "local"}, "PC.local."},
      {{"a.b", "local"}, "a\\.b.local."},
      {{"back\\slash", "local"}, "back\\\\slash.local."},
      {{"My Printer", "local"}, "My Printer.local."},
      {{std::string("nul\0x", 5), "local"}, "nul\\000x.local."},
  };
  for (const auto& c : cases) {
    const dns::Name n(c.labels);
    EXPECT_EQ(n.text(), c.text);
    auto back = dns::Name::parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().chain();
    EXPECT_EQ(back->labels(), c.labels) << c.text;
  }
}

TEST(DnsName, ParseRejectsMalformedText) {
  const std::string long_label(64, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name.append(60, 'b').append(".");
  const std::string bads[] = {"a..b.", ".a.", "end\\", "bad\\25", "bad\\999x", long_label, long_name};
  for (const auto& bad : bads) {
    EXPECT_FALSE(dns::Name::parse(bad).has_value()) << bad;
  }
}

TEST(DnsName, ComparesWithoutAsciiCase) {
  EXPECT_EQ(name("Living-Room-PC.LOCAL."), name("living-room-pc.local."));
  EXPECT_FALSE(name("PC.local.") == name("PC2.local."));
  EXPECT_FALSE(name("PC.local.") == name("local."));
  EXPECT_EQ(dns::canonical(name("A\\.B.Local.")), "a\\.b.local.");
}

TEST(DnsMessage, EncodeThenParseGivesTheSameMessage) {
  const dns::Message m = sample_message();
  const auto bytes = dns::encode(m);
  auto back = dns::parse(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->flags, m.flags);
  EXPECT_EQ(back->questions, m.questions);
  EXPECT_EQ(back->answers, m.answers);
  EXPECT_EQ(back->authorities, m.authorities);
  EXPECT_EQ(back->additionals, m.additionals);
}

TEST(DnsMessage, RepeatedNameSuffixesAreCompressed) {
  dns::Message m;
  m.answers.push_back(record("PC.local.", dns::kA, dns::AData{{10, 0, 0, 1}}));
  m.answers.push_back(record("PC.local.", dns::kA, dns::AData{{10, 0, 0, 2}}));
  m.answers.push_back(record("Other.local.", dns::kA, dns::AData{{10, 0, 0, 3}}));
  const auto bytes = dns::encode(m);
  // Header, then "PC.local." in full (10 bytes), then a 2-byte pointer to offset 12,
  // then "Other" and a pointer to "local" at offset 15.
  const std::size_t rr = 10 + 4;  // type, class, ttl, rdlength, 4-byte address
  const std::size_t second = 12 + 10 + rr;
  ASSERT_GT(bytes.size(), second + 8);
  EXPECT_EQ(bytes[second], 0xC0);
  EXPECT_EQ(bytes[second + 1], 12);
  const std::size_t third = second + 2 + rr;
  EXPECT_EQ(bytes[third], 5);
  EXPECT_EQ(bytes[third + 6], 0xC0);
  EXPECT_EQ(bytes[third + 7], 15);
  EXPECT_EQ(bytes.size(), third + 8 + rr);
  auto back = dns::parse(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->answers, m.answers);
}

TEST(DnsMessage, EmptyTxtRecordIsOneEmptyString) {
  dns::Message m;
  m.answers.push_back(record("x.local.", dns::kTxt, dns::TxtData{}));
  const auto bytes = dns::encode(m);
  EXPECT_EQ(bytes[bytes.size() - 3], 0);  // rdlength 1
  EXPECT_EQ(bytes[bytes.size() - 2], 1);
  EXPECT_EQ(bytes.back(), 0);
  auto back = dns::parse(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<dns::TxtData>(back->answers[0].data).strings, std::vector<std::string>{""});

  // rdata of length 0 (not allowed, but seen) reads the same way.
  auto zero = dns::parse(std::vector<uint8_t>{0, 0, 0x84, 0, 0, 0, 0, 1, 0,   0, 0, 0,  //
                                              0, 0, 16,   0, 1, 0, 0, 0, 120, 0, 0});
  ASSERT_TRUE(zero.has_value()) << zero.error().chain();
  EXPECT_EQ(std::get<dns::TxtData>(zero->answers[0].data).strings, std::vector<std::string>{""});
}

TEST(DnsParse, EveryTruncationOfAValidPacketFails) {
  const auto bytes = dns::encode(sample_message());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(dns::parse(std::span(bytes.data(), n)).has_value()) << "prefix of " << n << " bytes";
  }
}

TEST(DnsParse, RejectsBadCompressionAndLabels) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    const char* error;
  };
  // Question names start at offset 12. Each case names the check that must
  // refuse it: a later check (the hop limit, the end of the packet) would
  // refuse most of them too, with another error.
  constexpr const char* kLoop = "compression pointer does not point back (loop)";
  const Case cases[] = {
      {"pointer to itself", packet(1, 0, {0xC0, 12, 0, 1, 0, 1}), kLoop},
      {"pointer forward", packet(1, 0, {0xC0, 14, 0, 1, 0, 1, 0}), kLoop},
      {"pointer forward to a pointer back", packet(1, 0, {1, 'a', 0xC0, 16, 0xC0, 12, 0, 1, 0, 1}), kLoop},
      {"label then pointer back into itself", packet(1, 0, {1, 'a', 0xC0, 12, 0, 1, 0, 1}), kLoop},
      {"pointer past the end", packet(1, 0, {0xC0, 0xFF}), kLoop},
      {"pointer cut in half", packet(1, 0, {0xC0}), "truncated compression pointer"},
      {"extended label type", packet(1, 0, {0x40, 0, 0, 1, 0, 1}), "unknown label type 0x40"},
      {"reserved label type", packet(1, 0, {0x80, 0, 0, 1, 0, 1}), "unknown label type 0x80"},
      {"label past the end", packet(1, 0, {5, 'a', 'b'}), "truncated label"},
      {"question without type", packet(1, 0, {0, 0}), "truncated packet"},
  };
  for (const auto& c : cases) {
    auto parsed = dns::parse(c.packet);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error().chain(), c.error) << c.what;
  }
}

TEST(DnsParse, AcceptsPointerToAnEarlierCompressedName) {
  // Question 1: "a.local." in full; question 2: "b" + pointer to "local" (offset 14);
  // question 3: pointer to question 2's name (offset 26), which itself points back.
  auto p = packet(3, 0, {1,    'a', 5,    'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1,  // offsets 12..24
                         1,    'b', 0xC0, 14,  0,   1,   0,   1,                   // offsets 25..32
                         0xC0, 25,  0,    1,   0,   1});
  auto m = dns::parse(p);
  ASSERT_TRUE(m.has_value()) << m.error().chain();
  ASSERT_EQ(m->questions.size(), 3u);
  EXPECT_EQ(m->questions[1].name.text(), "b.local.");
  EXPECT_EQ(m->questions[2].name.text(), "b.local.");
}

// `count` questions after "a.": each name is a pointer to the one before, so
// the k-th question costs k pointer hops.
std::vector<uint8_t> chained_questions(uint16_t count) {
  std::vector<uint8_t> p = {0, 0, 0, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0,
                            0, 0, 0, 0};
  p.insert(p.end(), {1, 'a', 0, 0, 1, 0, 1});
  uint16_t previous = 12;
  for (uint16_t i = 1; i < count; ++i) {
    const auto here = static_cast<uint16_t>(p.size());
    p.insert(p.end(), {static_cast<uint8_t>(0xC0 | previous >> 8), static_cast<uint8_t>(previous), 0, 1, 0, 1});
    previous = here;
  }
  return p;
}

TEST(DnsParse, BoundsThePointerHopsOfAPacket) {
  // 1,500 questions fill a 9,000-byte packet and would cost over a million hops.
  auto flood = dns::parse(chained_questions(1500));
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().chain(), "too many compression pointers in one packet");

  // 90 chained names (4,005 hops) are still read.
  auto deep = dns::parse(chained_questions(90));
  ASSERT_TRUE(deep.has_value()) << deep.error().chain();
  ASSERT_EQ(deep->questions.size(), 90u);
  EXPECT_EQ(deep->questions.back().name.text(), "a.");

  // Many names that each take one pointer, as an encoder writes them, are read.
  dns::Message wide;
  for (int i = 0; i < 1000; ++i) wide.questions.push_back({name(fmt::format("h{}.local.", i)), dns::kA});
  auto back = dns::parse(dns::encode(wide));
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(back->questions.size(), 1000u);
}

TEST(DnsParse, RejectsNamesOver255Bytes) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 5; ++i) {  // 5 x 51 bytes + root = 256
    body.push_back(50);
    body.insert(body.end(), 50, 'x');
  }
  body.insert(body.end(), {0, 0, 1, 0, 1});
  EXPECT_FALSE(dns::parse(packet(1, 0, body)).has_value());
  body.erase(body.begin() + 1);  // one byte shorter label: 255 in all
  body[0] = 49;
  EXPECT_TRUE(dns::parse(packet(1, 0, body)).has_value());
}

TEST(DnsParse, RejectsRecordDataThatDoesNotFitItsType) {
  // An answer for the root name: type, class, ttl, rdlength, rdata.
  auto answer = [](uint16_t type, std::vector<uint8_t> rdata, int rdlength = -1) {
    std::vector<uint8_t> body = {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 120};
    const auto len = rdlength < 0 ? rdata.size() : static_cast<std::size_t>(rdlength);
    body.push_back(static_cast<uint8_t>(len >> 8));
    body.push_back(static_cast<uint8_t>(len));
    body.insert(body.end(), rdata.begin(), rdata.end());
    return packet(0, 1, body);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool ok;
  };
  const Case cases[] = {
      {"A of 4 bytes", answer(dns::kA, {1, 2, 3, 4}), true},
      {"A of 3 bytes", answer(dns::kA, {1, 2, 3}), false},
      {"AAAA of 4 bytes", answer(dns::kAaaa, {1, 2, 3, 4}), false},
      {"rdlength past the end", answer(dns::kA, {1, 2, 3, 4}, 9), false},
      {"TXT string past its record", answer(dns::kTxt, {5, 'a', 'b'}), false},
      {"TXT of two strings", answer(dns::kTxt, {1, 'a', 0, 2, 'b', 'c'}), true},
      {"PTR name longer than rdlength", answer(dns::kPtr, {1, 'a', 0}, 2), false},
      {"PTR with bytes after the name", answer(dns::kPtr, {1, 'a', 0, 7}), false},
      {"SRV without target", answer(dns::kSrv, {0, 0, 0, 0, 0, 80}), false},
      {"SRV with root target", answer(dns::kSrv, {0, 0, 0, 0, 0, 80, 0}), true},
      {"unknown type kept raw", answer(99, {9, 9}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dns::parse(c.packet).has_value(), c.ok) << c.what;
  }
}

TEST(DnsParse, QuestionAndCacheFlushBitsAreSeparatedFromTheClass) {
  dns::Message m;
  m.questions.push_back({name("a.local."), dns::kAny, dns::kClassIn, true});
  m.answers.push_back(record("a.local.", dns::kA, dns::AData{{1, 2, 3, 4}}, 120, true));
  auto back = dns::parse(dns::encode(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->questions[0].qclass, dns::kClassIn);
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_EQ(back->answers[0].rrclass, dns::kClassIn);
  EXPECT_TRUE(back->answers[0].cache_flush);
}

}  // namespace
