// What the responder puts on the wire, without sockets.
#include "net/discovery/records.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace discovery = torvex::net::discovery;
namespace dns = discovery::dns;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

namespace {

dns::Name name(std::string_view text) { return dns::Name::parse(text).value(); }

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = discovery::ServiceRecord::build("_torvextv._tcp.local.", "Living-Room-PC-stream", "Living-Room-PC.local.",
                                             {}, 47990, {{"name", "Living Room PC"}, {"app", "stream"}});
    ASSERT_TRUE(r.has_value());
    service = *r;
    service.auto_addresses = true;
    eth.name = "eth0";
    eth.index = 2;
    eth.v4.push_back({make_address_v4("10.0.0.5"), 24});
    eth.v6.push_back({make_address_v6("fe80::5"), 64});
    wifi.name = "wlan0";
    wifi.index = 3;
    wifi.v4.push_back({make_address_v4("192.168.1.5"), 24});
  }

  dns::Message query(std::string_view qname, uint16_t type, bool qu = false) {
    dns::Message m;
    m.questions.push_back({name(qname), type, dns::kClassIn, qu});
    return m;
  }

  std::optional<discovery::Reply> ask(const dns::Message& q, bool legacy = false) {
    const discovery::ServiceRecord* services[] = {&service};
    return discovery::answer(q, legacy, services, eth);
  }

  static std::vector<uint16_t> types(const std::vector<dns::Record>& records) {
    std::vector<uint16_t> out;
    for (const auto& r : records) out.push_back(r.type);
    return out;
  }

  dns::Record a_record(std::string_view owner, const char* ip, uint32_t ttl = 120) {
    dns::Record r;
    r.name = name(owner);
    r.type = dns::kA;
    r.ttl = ttl;
    r.cache_flush = true;
    r.data = dns::AData{make_address_v4(ip).to_bytes()};
    return r;
  }

  discovery::ServiceRecord service;
  discovery::NetInterface eth;
  discovery::NetInterface wifi;
};

TEST_F(RecordsTest, RecordsCarryTheirLifetimesAndData) {
  const auto s = discovery::records_for(service, eth);
  EXPECT_EQ(s.ptr.name.text(), "_torvextv._tcp.local.");
  EXPECT_EQ(std::get<dns::PtrData>(s.ptr.data).target.text(), "Living-Room-PC-stream._torvextv._tcp.local.");
  EXPECT_EQ(s.ptr.ttl, 4500u);
  EXPECT_FALSE(s.ptr.cache_flush);  // shared

  const auto& srv = std::get<dns::SrvData>(s.srv.data);
  EXPECT_EQ(s.srv.ttl, 120u);
  EXPECT_TRUE(s.srv.cache_flush);
  EXPECT_EQ(srv.priority, 0);
  EXPECT_EQ(srv.weight, 0);
  EXPECT_EQ(srv.port, 47990);
  EXPECT_EQ(srv.target.text(), "Living-Room-PC.local.");

  EXPECT_EQ(s.txt.ttl, 4500u);
  EXPECT_TRUE(s.txt.cache_flush);
  EXPECT_EQ(std::get<dns::TxtData>(s.txt.data).strings,
            (std::vector<std::string>{"name=Living Room PC", "app=stream"}));

  ASSERT_EQ(types(s.addresses), (std::vector<uint16_t>{dns::kA, dns::kAaaa}));
  for (const auto& a : s.addresses) {
    EXPECT_EQ(a.ttl, 120u);
    EXPECT_TRUE(a.cache_flush);
    EXPECT_EQ(a.name.text(), "Living-Room-PC.local.");
  }
  EXPECT_EQ(std::get<dns::AData>(s.addresses[0].data).addr, make_address_v4("10.0.0.5").to_bytes());

  // Each interface publishes its own addresses.
  const auto w = discovery::records_for(service, wifi);
  ASSERT_EQ(w.addresses.size(), 1u);
  EXPECT_EQ(std::get<dns::AData>(w.addresses[0].data).addr, make_address_v4("192.168.1.5").to_bytes());
}

TEST_F(RecordsTest, AnswersEachKindOfQuestion) {
  struct Case {
    const char* qname;
    uint16_t type;
    std::vector<uint16_t> answers;
    std::vector<uint16_t> additionals;
  };
  const Case cases[] = {
      {"_torvextv._tcp.local.", dns::kPtr, {dns::kPtr}, {dns::kSrv, dns::kTxt, dns::kA, dns::kAaaa}},
      {"_TORVEXTV._tcp.local.", dns::kAny, {dns::kPtr}, {dns::kSrv, dns::kTxt, dns::kA, dns::kAaaa}},
      {"Living-Room-PC-stream._torvextv._tcp.local.", dns::kSrv, {dns::kSrv}, {dns::kA, dns::kAaaa}},
      {"Living-Room-PC-stream._torvextv._tcp.local.", dns::kTxt, {dns::kTxt}, {}},
      {"Living-Room-PC-stream._torvextv._tcp.local.", dns::kAny, {dns::kSrv, dns::kTxt}, {dns::kA, dns::kAaaa}},
      {"living-room-pc.local.", dns::kA, {dns::kA}, {dns::kAaaa}},
      {"Living-Room-PC.local.", dns::kAaaa, {dns::kAaaa}, {dns::kA}},
      {"Living-Room-PC.local.", dns::kAny, {dns::kA, dns::kAaaa}, {}},
      {"_services._dns-sd._udp.local.", dns::kPtr, {dns::kPtr}, {}},
  };
  for (const auto& c : cases) {
    auto r = ask(query(c.qname, c.type));
    ASSERT_TRUE(r.has_value()) << c.qname << " " << c.type;
    EXPECT_EQ(types(r->message.answers), c.answers) << c.qname << " " << c.type;
    EXPECT_EQ(types(r->message.additionals), c.additionals) << c.qname << " " << c.type;
    EXPECT_TRUE(r->message.is_response());
    EXPECT_EQ(r->message.id, 0);
    EXPECT_TRUE(r->message.questions.empty());
    EXPECT_FALSE(r->unicast);
    EXPECT_EQ(r->shared, c.type == dns::kPtr || std::string_view(c.qname).starts_with("_"));
  }
}

TEST_F(RecordsTest, ServiceTypeEnumerationNamesTheType) {
  auto r = ask(query("_services._dns-sd._udp.local.", dns::kPtr));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->message.answers.size(), 1u);
  EXPECT_EQ(std::get<dns::PtrData>(r->message.answers[0].data).target.text(), "_torvextv._tcp.local.");
  EXPECT_EQ(r->message.answers[0].ttl, 4500u);
}

TEST_F(RecordsTest, IgnoresQuestionsForOtherNamesAndTypes) {
  for (auto [qname, type] : {std::pair{"_other._tcp.local.", dns::kPtr},
                             {"Other-PC.local.", dns::kA},
                             {"Living-Room-PC.local.", dns::kSrv},
                             {"_torvextv._tcp.local.", dns::kSrv}}) {
    EXPECT_FALSE(ask(query(qname, type)).has_value()) << qname;
  }
  const discovery::ServiceRecord* none[] = {nullptr};
  EXPECT_FALSE(discovery::answer(query("_torvextv._tcp.local.", dns::kPtr), false, std::span(none, 0), eth));
}

TEST_F(RecordsTest, KnownAnswersWithHalfTheirLifetimeLeftAreSuppressed) {
  auto q = query("_torvextv._tcp.local.", dns::kPtr);
  auto known = discovery::records_for(service, eth).ptr;
  known.ttl = 2250;
  q.answers.push_back(known);
  EXPECT_FALSE(ask(q).has_value());

  q.answers.back().ttl = 2249;
  auto r = ask(q);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(types(r->message.answers), std::vector<uint16_t>{dns::kPtr});
}

TEST_F(RecordsTest, UnicastRepliesWhenEveryAnsweredQuestionAsksForIt) {
  auto q = query("Living-Room-PC.local.", dns::kA, true);
  EXPECT_TRUE(ask(q)->unicast);
  q.questions.push_back({name("Living-Room-PC-stream._torvextv._tcp.local."), dns::kSrv, dns::kClassIn, false});
  EXPECT_FALSE(ask(q)->unicast);
}

TEST_F(RecordsTest, LegacyQueryGetsIdQuestionsAndShortLifetimes) {
  auto q = query("Living-Room-PC-stream._torvextv._tcp.local.", dns::kSrv);
  q.id = 0xBEEF;
  auto r = ask(q, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->unicast);
  EXPECT_EQ(r->message.id, 0xBEEF);
  EXPECT_EQ(r->message.questions, q.questions);
  for (const auto* section : {&r->message.answers, &r->message.additionals})
    for (const auto& rec : *section) {
      EXPECT_LE(rec.ttl, 10u);
      EXPECT_FALSE(rec.cache_flush);
    }
}

TEST_F(RecordsTest, GoodbyeWithdrawsEveryRecordWithLifetimeZero) {
  auto all = discovery::goodbye(service, eth, true);
  EXPECT_TRUE(all.is_response());
  EXPECT_EQ(types(all.answers), (std::vector<uint16_t>{dns::kPtr, dns::kSrv, dns::kTxt, dns::kA, dns::kAaaa}));
  for (const auto& r : all.answers) EXPECT_EQ(r.ttl, 0u);
  auto without = discovery::goodbye(service, eth, false);
  EXPECT_EQ(types(without.answers), (std::vector<uint16_t>{dns::kPtr, dns::kSrv, dns::kTxt}));
}

TEST_F(RecordsTest, ProbeAsksForBothNamesWithTheProposedRecords) {
  auto p = discovery::probe(service, eth, true);
  EXPECT_FALSE(p.is_response());
  ASSERT_EQ(p.questions.size(), 2u);
  EXPECT_EQ(p.questions[0].name.text(), "Living-Room-PC-stream._torvextv._tcp.local.");
  EXPECT_EQ(p.questions[1].name.text(), "Living-Room-PC.local.");
  for (const auto& q : p.questions) {
    EXPECT_EQ(q.type, dns::kAny);
    EXPECT_TRUE(q.unicast_response);
  }
  EXPECT_EQ(types(p.authorities), (std::vector<uint16_t>{dns::kSrv, dns::kTxt, dns::kA, dns::kAaaa}));
  EXPECT_TRUE(p.answers.empty());
}

TEST_F(RecordsTest, ConflictsAreOtherDataUnderOurNames) {
  auto response = [](std::vector<dns::Record> answers) {
    dns::Message m;
    m.flags = dns::kFlagResponse;
    m.answers = std::move(answers);
    return m;
  };
  dns::Record other_srv;
  other_srv.name = name("Living-Room-PC-stream._torvextv._tcp.local.");
  other_srv.type = dns::kSrv;
  other_srv.ttl = 120;
  other_srv.data = dns::SrvData{0, 0, 1234, name("Other.local.")};
  dns::Record other_type = a_record("Living-Room-PC.local.", "10.0.0.5");
  other_type.type = 13;  // HINFO, which we do not publish
  other_type.data = dns::RawData{{1, 'x', 1, 'y'}};
  dns::Record foreign_ptr;
  foreign_ptr.name = name("_torvextv._tcp.local.");
  foreign_ptr.type = dns::kPtr;
  foreign_ptr.ttl = 4500;
  foreign_ptr.data = dns::PtrData{name("Other-stream._torvextv._tcp.local.")};

  struct Case {
    const char* what;
    dns::Record record;
    unsigned probing;
    unsigned announced;
  };
  const Case cases[] = {
      {"our address", a_record("Living-Room-PC.local.", "10.0.0.5"), 0, 0},
      {"our address on the other interface", a_record("Living-Room-PC.local.", "192.168.1.5"), 0, 0},
      {"another address", a_record("living-room-pc.local.", "10.0.0.9"), discovery::kHostConflict,
       discovery::kHostConflict},
      {"another address's goodbye", a_record("Living-Room-PC.local.", "10.0.0.9", 0), 0, 0},
      {"another SRV", other_srv, discovery::kInstanceConflict, discovery::kInstanceConflict},
      {"a type we do not publish", other_type, discovery::kHostConflict, 0},
      {"another instance of the type", foreign_ptr, 0, 0},
      {"an unrelated name", a_record("Other.local.", "10.0.0.9"), 0, 0},
  };
  const discovery::NetInterface both[] = {eth, wifi};
  for (const auto& c : cases) {
    const auto m = response({c.record});
    EXPECT_EQ(discovery::response_conflicts(m, service, both, true), c.probing) << c.what;
    EXPECT_EQ(discovery::response_conflicts(m, service, both, false), c.announced) << c.what;
  }
}

TEST_F(RecordsTest, SimultaneousProbeTieBreakComparesRecordData) {
  const discovery::NetInterface both[] = {eth, wifi};
  auto their_probe = [&](std::vector<dns::Record> records) {
    dns::Message m;
    m.questions.push_back({name("Living-Room-PC.local."), dns::kAny, dns::kClassIn, false});
    m.authorities = std::move(records);
    return m;
  };
  auto aaaa = [&](const char* ip) {
    dns::Record r = a_record("Living-Room-PC.local.", "0.0.0.0");
    r.type = dns::kAaaa;
    r.data = dns::AaaaData{make_address_v6(ip).to_bytes()};
    return r;
  };
  const char* host = "Living-Room-PC.local.";
  struct Case {
    const char* what;
    const discovery::NetInterface& iface;
    std::vector<dns::Record> theirs;
    unsigned lost;
  };
  const Case cases[] = {
      {"higher address wins", wifi, {a_record(host, "192.168.1.9")}, discovery::kHostConflict},
      {"lower address loses", wifi, {a_record(host, "192.168.1.4")}, discovery::kNoConflict},
      {"a longer list wins over its prefix",
       wifi,
       {a_record(host, "192.168.1.6"), a_record(host, "192.168.1.5")},
       discovery::kHostConflict},
      {"the second record decides", eth, {aaaa("fe80::6"), a_record(host, "10.0.0.5")}, discovery::kHostConflict},
      {"type before data: our AAAA beats a second A",
       eth,
       {a_record(host, "10.0.0.5"), a_record(host, "10.0.0.6")},
       discovery::kNoConflict},
      {"another name is no rival", eth, {a_record("Other.local.", "255.255.255.255")}, discovery::kNoConflict},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery::lost_tiebreak(their_probe(c.theirs), service, c.iface, both), c.lost) << c.what;
  }

  // Our own probes, as they come back on any of our interfaces.
  for (const auto& sent_on : both) {
    for (const auto& heard_on : both) {
      EXPECT_EQ(discovery::lost_tiebreak(discovery::probe(service, sent_on, false), service, heard_on, both),
                discovery::kNoConflict)
          << sent_on.name << " heard on " << heard_on.name;
    }
  }
}

}  // namespace
