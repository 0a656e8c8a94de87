// The advertisement and the responder on real sockets. Runs only inside a
// private network namespace made by netns.py (loopback with multicast), never
// on the machine's own interfaces.
#include <utility>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "common/log.h"
#include "net/discovery/dns.h"
#include "net/discovery/mdns.h"
#include "net/discovery/responder.h"
#include "testkit/wait.h"

namespace discovery = torvex::net::discovery;
namespace dns = discovery::dns;
namespace asio = boost::asio;
using asio::ip::udp;
using torvex::log::Level;

namespace {

const auto kGroup = asio::ip::make_address_v4("224.0.0.251");
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

void set_receive_timeout(udp::socket& s, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads datagrams until `want` accepts one or the timeout passes once with nothing read.
std::optional<dns::Message> receive(udp::socket& s, const std::function<bool(const dns::Message&)>& want) {
  std::array<uint8_t, 9000> buf{};
  for (int i = 0; i < 200; ++i) {  // bounded: a chatty link cannot keep us here
    // Plain recv: asio's own would wait on past the socket's receive timeout.
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;  // timed out
    auto m = dns::parse(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (m && want(*m)) return *m;
  }
  return std::nullopt;
}

// A one-shot resolver on an ephemeral port (RFC 6762 section 6.7).
class Resolver {
 public:
  explicit Resolver(asio::ip::address_v4 source = asio::ip::address_v4::any()) : sock_(io_) {
    sock_.open(udp::v4());
    sock_.bind(udp::endpoint(source, 0));
    sock_.set_option(asio::ip::multicast::outbound_interface(kLoopback));
    set_receive_timeout(sock_, std::chrono::milliseconds(250));
  }

  // Asks until a reply arrives (bounded: about ten seconds).
  std::optional<dns::Message> ask(std::string_view name, uint16_t type) {
    dns::Message q;
    q.questions.push_back({dns::Name::parse(name).value(), type, dns::kClassIn, false});
    for (int attempt = 0; attempt < 40; ++attempt) {
      q.id = static_cast<uint16_t>(0x4000 + attempt);
      sock_.send_to(asio::buffer(dns::encode(q)), udp::endpoint(kGroup, 5353));
      auto reply = receive(sock_, [&](const dns::Message& m) { return m.is_response() && m.id == q.id; });
      if (reply && !reply->answers.empty()) return reply;
    }
    return std::nullopt;
  }

  // Sends `count` queries at once, then counts the replies that come.
  int flood(std::string_view name, uint16_t type, int count) {
    dns::Message q;
    q.questions.push_back({dns::Name::parse(name).value(), type, dns::kClassIn, false});
    for (int i = 0; i < count; ++i) {
      q.id = static_cast<uint16_t>(0x6000 + i);
      sock_.send_to(asio::buffer(dns::encode(q)), udp::endpoint(kGroup, 5353));
    }
    int replies = 0;
    while (receive(sock_, [](const dns::Message& m) { return m.is_response() && m.id >= 0x6000; })) ++replies;
    return replies;
  }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

// Hears what responders multicast on loopback.
class GroupListener {
 public:
  GroupListener() : sock_(io_) {
    sock_.open(udp::v4());
    sock_.set_option(asio::socket_base::reuse_address(true));
    sock_.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
    sock_.set_option(asio::ip::multicast::join_group(kGroup, kLoopback));
    sock_.set_option(asio::ip::multicast::outbound_interface(kLoopback));
    set_receive_timeout(sock_, std::chrono::seconds(5));
  }
  std::optional<dns::Message> next(const std::function<bool(const dns::Message&)>& want) {
    return receive(sock_, want);
  }
  void send(const dns::Message& m) { sock_.send_to(asio::buffer(dns::encode(m)), udp::endpoint(kGroup, 5353)); }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

const dns::Record* find(const std::vector<dns::Record>& records, uint16_t type) {
  for (const auto& r : records)
    if (r.type == type) return &r;
  return nullptr;
}

discovery::ServiceRecord pc_record(uint16_t port) {
  auto record = discovery::ServiceRecord::build("_torvextv._tcp.local.", "PC-stream", "PC.local.", {}, port, {});
  EXPECT_TRUE(record.has_value());
  record->auto_addresses = true;
  return *record;
}

// The port of the SRV answer for `instance`; nothing when none came.
std::optional<uint16_t> srv_port(Resolver& resolver, std::string_view instance) {
  auto reply = resolver.ask(instance, dns::kSrv);
  const dns::Record* srv = reply ? find(reply->answers, dns::kSrv) : nullptr;
  if (srv == nullptr) return std::nullopt;
  return std::get<dns::SrvData>(srv->data).port;
}

class AdvertiserNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TORVEX_IN_TEST_NETNS") == nullptr)
      GTEST_SKIP() << "needs the private network namespace of netns.py";
  }
  torvex::log::Capture logs;
};

TEST_F(AdvertiserNetns, StartLogsTheFullNameAndDropLogsUnregistered) {
  {
    auto adv = discovery::MdnsAdvertiser::start("Living Room PC", 47990);
    ASSERT_TRUE(adv.has_value()) << adv.error().chain();
    EXPECT_EQ(adv->fullname(), "Living-Room-PC-stream._torvextv._tcp.local.");
    ASSERT_EQ(logs.count(Level::Info, "mDNS: advertising Living-Room-PC-stream._torvextv._tcp.local. on port 47990"),
              1u);
    EXPECT_EQ(logs.find("mDNS: advertising").front().target, "torvex_stream_host::net::discovery");
    EXPECT_EQ(logs.count(Level::Debug, "mDNS: unregistered"), 0u);
  }
  ASSERT_EQ(logs.count(Level::Debug, "mDNS: unregistered"), 1u);
  EXPECT_EQ(logs.find("mDNS: unregistered").front().target, "torvex_stream_host::net::discovery");
}

TEST_F(AdvertiserNetns, HostNameOf250BytesIsAdvertisedAnd251IsNot) {
  {
    auto adv = discovery::MdnsAdvertiser::start(std::string(250, 'a'), 47990);
    ASSERT_TRUE(adv.has_value()) << adv.error().chain();
    // The 63-letter label is cut so that the instance stays one DNS label.
    EXPECT_EQ(adv->fullname(), std::string(56, 'a').append("-stream._torvextv._tcp.local."));
  }
  logs.clear();
  auto adv = discovery::MdnsAdvertiser::start(std::string(251, 'a'), 47990);
  ASSERT_FALSE(adv.has_value());
  EXPECT_EQ(adv.error().chain(),
            "building mDNS service record: TXT property 'name' has length 256 bytes, exceeding the 255-byte limit");
  EXPECT_TRUE(logs.find("mDNS: advertising").empty());
  EXPECT_TRUE(logs.find("mDNS: unregistered").empty());
}

TEST_F(AdvertiserNetns, AnswersQueriesThenSendsTheGoodbyeBeforeDropReturns) {
  GroupListener group;
  Resolver resolver;
  std::optional<discovery::MdnsAdvertiser> adv;
  {
    auto started = discovery::MdnsAdvertiser::start("PC", 0);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    adv.emplace(std::move(*started));
  }

  auto reply = resolver.ask("PC-stream._torvextv._tcp.local.", dns::kSrv);
  ASSERT_TRUE(reply.has_value()) << "no answer to an SRV query";
  const dns::Record* srv = find(reply->answers, dns::kSrv);
  ASSERT_NE(srv, nullptr);
  const auto& data = std::get<dns::SrvData>(srv->data);
  EXPECT_EQ(data.port, 0);
  EXPECT_EQ(data.target.text(), "PC.local.");
  EXPECT_EQ(srv->ttl, 10u);  // a one-shot resolver gets at most 10 s
  const dns::Record* a = find(reply->additionals, dns::kA);
  ASSERT_NE(a, nullptr) << "no address record with the SRV answer";
  EXPECT_EQ(std::get<dns::AData>(a->data).addr, kLoopback.to_bytes());

  auto txt = resolver.ask("PC-stream._torvextv._tcp.local.", dns::kTxt);
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(std::get<dns::TxtData>(txt->answers.at(0).data).strings,
            (std::vector<std::string>{"name=PC", "app=stream", "stream=1", "v=1", "id=4cb87a07b5d1fae4"}));

  adv.reset();  // withdraws the service: goodbyes with TTL 0 for every record
  auto bye = group.next([](const dns::Message& m) {
    const dns::Record* s = m.is_response() ? find(m.answers, dns::kSrv) : nullptr;
    return s != nullptr && s->ttl == 0;
  });
  ASSERT_TRUE(bye.has_value()) << "no goodbye";
  for (const auto& r : bye->answers) EXPECT_EQ(r.ttl, 0u) << r.name.text();
  EXPECT_NE(find(bye->answers, dns::kPtr), nullptr);
  EXPECT_NE(find(bye->answers, dns::kTxt), nullptr);
  EXPECT_NE(find(bye->answers, dns::kA), nullptr);
}

TEST_F(AdvertiserNetns, DropGivesUpOnAnUnresponsiveResponder) {
  struct Hold {
    std::atomic<int> commands{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto hold = std::make_shared<Hold>();
  discovery::Responder::Options options;
  options.before_command = [hold] {
    if (++hold->commands == 2) hold->released.wait();  // the withdrawal hangs
  };
  {
    auto adv = discovery::MdnsAdvertiser::start("PC", 47990, options);
    ASSERT_TRUE(adv.has_value()) << adv.error().chain();
  }  // the advertisement goes: it waits for the stuck withdrawal only a while
  EXPECT_EQ(logs.count(Level::Debug, "mDNS: unregistered"), 1u);
  EXPECT_EQ(hold->commands.load(), 2) << "the responder should still be stuck in the withdrawal";
  hold->release.set_value();
  // Let the abandoned responder finish before the next test.
  EXPECT_TRUE(torvex::testkit::eventually([&] { return hold->commands.load() >= 3; }, std::chrono::seconds(5)))
      << hold->commands.load();
}

TEST_F(AdvertiserNetns, SecondServiceWithTheSameNameIsRenamedAfterProbing) {
  Resolver resolver;
  auto first = discovery::MdnsAdvertiser::start("PC", 1000);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  ASSERT_TRUE(resolver.ask("PC-stream._torvextv._tcp.local.", dns::kSrv).has_value());

  auto responder = discovery::Responder::create();
  ASSERT_TRUE(responder.has_value()) << responder.error().chain();
  const auto record = pc_record(2000);
  ASSERT_TRUE(responder->register_service(record).has_value());

  EXPECT_EQ(srv_port(resolver, "PC-stream (2)._torvextv._tcp.local."), std::optional<uint16_t>(2000))
      << "the second service never answered under a new name";
  EXPECT_EQ(logs.count(Level::Warn,
                       "mDNS: name conflict for PC-stream._torvextv._tcp.local.; probing again as "
                       "PC-stream (2)._torvextv._tcp.local."),
            1u);
  // The first one keeps its name and port.
  EXPECT_EQ(srv_port(resolver, "PC-stream._torvextv._tcp.local."), std::optional<uint16_t>(1000));

  // Withdrawal goes by the name given at registration.
  auto done = responder->unregister(record.fullname());
  ASSERT_TRUE(done.has_value());
  auto withdrawn = done->recv_blocking(std::chrono::seconds(5));
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_TRUE(withdrawn->has_value()) << withdrawn->error().chain();
}

TEST_F(AdvertiserNetns, LosingASimultaneousProbeDefersWithoutRenaming) {
  GroupListener peer;
  auto responder = discovery::Responder::create();
  ASSERT_TRUE(responder.has_value()) << responder.error().chain();
  ASSERT_TRUE(responder->register_service(pc_record(1000)).has_value());

  // Another host probes for the same instance at the same time with an SRV
  // record that sorts later (port 65535 against 1000), so it wins.
  dns::Message probe;
  const auto instance = dns::Name::parse("PC-stream._torvextv._tcp.local.").value();
  probe.questions.push_back({instance, dns::kAny, dns::kClassIn, false});
  dns::Record srv;
  srv.name = instance;
  srv.type = dns::kSrv;
  srv.ttl = 120;
  srv.data = dns::SrvData{0, 0, 65535, dns::Name::parse("PC.local.").value()};
  probe.authorities.push_back(srv);
  for (int i = 0; i < 4; ++i) {
    peer.send(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // It never claims the name: after the deferral ours is probed again and kept.
  Resolver resolver;
  EXPECT_EQ(srv_port(resolver, "PC-stream._torvextv._tcp.local."), std::optional<uint16_t>(1000))
      << "the service was not announced under its own name";
  EXPECT_GE(logs.count(Level::Debug,
                       "mDNS responder: another host's probe for PC-stream._torvextv._tcp.local. wins; probing again "
                       "in 1 s"),
            1u);
  EXPECT_TRUE(logs.find("mDNS: name conflict").empty());
}

TEST_F(AdvertiserNetns, AnswersToOneShotResolversAreRateLimitedPerSource) {
  auto adv = discovery::MdnsAdvertiser::start("PC", 1000);
  ASSERT_TRUE(adv.has_value()) << adv.error().chain();
  ASSERT_TRUE(Resolver().ask("PC-stream._torvextv._tcp.local.", dns::kSrv).has_value());

  // 100 queries at once from one address get a handful of answers, not 100 (a
  // few more than the burst may come back while they are being read).
  const int replies = Resolver().flood("PC-stream._torvextv._tcp.local.", dns::kSrv, 100);
  EXPECT_GE(replies, 1);
  EXPECT_LE(replies, 20);
  // Another address has its own allowance.
  Resolver other(asio::ip::make_address_v4("127.0.0.2"));
  EXPECT_TRUE(other.ask("PC-stream._torvextv._tcp.local.", dns::kSrv).has_value());
}

int run(const std::string& command) { return std::system(command.c_str()); }

TEST_F(AdvertiserNetns, UnregisterReportsAGoodbyeThatCouldNotBeSent) {
  auto responder = discovery::Responder::create();
  ASSERT_TRUE(responder.has_value()) << responder.error().chain();
  ASSERT_TRUE(responder->register_service(pc_record(1000)).has_value());
  ASSERT_TRUE(Resolver().ask("PC-stream._torvextv._tcp.local.", dns::kSrv).has_value());

  // With the link down nothing can go out.
  ASSERT_EQ(run("ip link set lo down"), 0);
  auto done = responder->unregister("PC-stream._torvextv._tcp.local.");
  std::optional<torvex::Result<>> withdrawn;
  if (done) withdrawn = done->recv_blocking(std::chrono::seconds(5));
  run("ip link set lo up && ip route replace 224.0.0.0/4 dev lo");
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(withdrawn.has_value());
  ASSERT_FALSE(withdrawn->has_value()) << "a goodbye that never left was reported as sent";
  EXPECT_TRUE(withdrawn->error().chain().starts_with(
      "sending the goodbye for PC-stream._torvextv._tcp.local. failed on lo (IPv4): "))
      << withdrawn->error().chain();

  // The name is gone either way; an unknown name is an error too.
  auto again = responder->unregister("PC-stream._torvextv._tcp.local.");
  ASSERT_TRUE(again.has_value());
  auto unknown = again->recv_blocking(std::chrono::seconds(5));
  ASSERT_TRUE(unknown.has_value());
  ASSERT_FALSE(unknown->has_value());
  EXPECT_EQ(unknown->error().chain(), "service 'PC-stream._torvextv._tcp.local.' is not registered");
}

}  // namespace
