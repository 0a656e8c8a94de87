#include <utility>  // before asio's awaitable header with GCC 12

#include "net/discovery/responder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#if defined(__linux__)
#include <netinet/in.h>
#include <sys/socket.h>
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif
#endif

#include "common/log.h"
#include "net/discovery/interfaces.h"
#include "net/discovery/pacing.h"
#include "net/discovery/records.h"

namespace torvex::net::discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = log::target::kDiscovery;
constexpr auto kReplyWait = 5s;
constexpr auto kStopWait = 200ms;
constexpr std::size_t kMaxPacket = 9000;
constexpr auto kMulticastGap = 1s;        // between two multicasts of one record on one interface
constexpr auto kProbeDefenceGap = 250ms;  // the same when answering a probe

struct RegisterCmd {
  ServiceRecord record;
  Sender<Result<>> reply;
};
struct UnregisterCmd {
  std::string fullname;
  Sender<Result<>> reply;
};
struct ShutdownCmd {
  Sender<bool> reply;
};

const asio::ip::address_v4 kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroupV6 = asio::ip::make_address_v6("ff02::fb");

struct Socket {
  Socket(asio::io_context& io, NetInterface i) : iface(std::move(i)), sock(io) {}
  NetInterface iface;
  udp::socket sock;
  udp::endpoint group;
  udp::endpoint from;
  std::array<uint8_t, kMaxPacket> buf{};
  // When each record last went to the group here (RFC 6762 section 6 limits the rate).
  std::map<std::string, std::chrono::steady_clock::time_point> multicast_at;
};

struct Entry {
  std::string key;  // canonical full name given at registration
  ServiceRecord record;
  std::string base_instance;
  std::string base_host;  // first label of the host name
  unsigned attempt = 1;   // renames after conflicts
  bool probing = true;
  bool announced = false;  // something went out that a goodbye must withdraw
  bool removed = false;
  unsigned conflict = kNoConflict;
  bool deferred = false;  // another host's simultaneous probe won the tie-break
  ConflictPacer pacer;
  uint64_t generation = 0;
};

std::string record_key(const dns::Record& r) {
  const auto data = dns::rdata_bytes(r);
  return dns::canonical(r.name) + '/' + std::to_string(r.type) + '/' + std::string(data.begin(), data.end());
}

std::string key_of(const std::string& fullname) {
  auto name = dns::Name::parse(fullname);
  return name ? dns::canonical(*name) : fullname;
}

void set_int_option(udp::socket& s, [[maybe_unused]] int level, [[maybe_unused]] int name, [[maybe_unused]] int value) {
#if defined(__linux__)
  ::setsockopt(s.native_handle(), level, name, &value, sizeof value);
#else
  (void)s;
#endif
}

Result<std::unique_ptr<Socket>> open_socket(asio::io_context& io, const NetInterface& iface, bool v6, uint16_t port) {
  auto s = std::make_unique<Socket>(io, iface);
  boost::system::error_code ec;
  auto step = [&](const char* what) -> Result<> {
    if (ec) return fail(fmt::format("{} on {} ({}): {}", what, iface.name, v6 ? "IPv6" : "IPv4", ec.message()));
    return {};
  };
  s->sock.open(v6 ? udp::v6() : udp::v4(), ec);
  if (auto r = step("opening a UDP socket"); !r) return std::unexpected(r.error());
  if (v6) s->sock.set_option(asio::ip::v6_only(true), ec);
  s->sock.set_option(asio::socket_base::reuse_address(true), ec);
  s->sock.bind(
      udp::endpoint(
          v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), port),
      ec);
  if (auto r = step(fmt::format("binding UDP port {}", port).c_str()); !r) return std::unexpected(r.error());
#if defined(__linux__)
  // Only this socket's own group memberships, so each socket hears one interface.
  if (v6)
    set_int_option(s->sock, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
  else
    set_int_option(s->sock, IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
  if (v6) {
    s->sock.set_option(asio::ip::multicast::join_group(kGroupV6, iface.index), ec);
    if (auto r = step("joining ff02::fb"); !r) return std::unexpected(r.error());
    s->sock.set_option(asio::ip::multicast::outbound_interface(iface.index), ec);
    s->group = udp::endpoint(asio::ip::address_v6(kGroupV6.to_bytes(), iface.index), port);
  } else {
    const auto local = iface.v4.front().address;
    s->sock.set_option(asio::ip::multicast::join_group(kGroupV4, local), ec);
    if (auto r = step("joining 224.0.0.251"); !r) return std::unexpected(r.error());
    s->sock.set_option(asio::ip::multicast::outbound_interface(local), ec);
    s->group = udp::endpoint(kGroupV4, port);
  }
  if (auto r = step("choosing the multicast interface"); !r) return std::unexpected(r.error());
  s->sock.set_option(asio::ip::multicast::hops(255), ec);
  s->sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  return s;
}

}  // namespace

struct Responder::Command {
  std::variant<RegisterCmd, UnregisterCmd, ShutdownCmd> cmd;
};

// Lives on the responder's thread; nothing here is touched from elsewhere.
class Engine {
 public:
  Engine(asio::io_context& io, Responder::Options options, std::vector<NetInterface> ifaces,
         std::vector<std::unique_ptr<Socket>> sockets, Receiver<Responder::Command> rx)
      : io_(io),
        options_(std::move(options)),
        ifaces_(std::move(ifaces)),
        sockets_(std::move(sockets)),
        rx_(std::move(rx)),
        rng_(std::random_device{}()) {}

  void start() {
    for (auto& s : sockets_) asio::co_spawn(io_, receive_loop(*s), asio::detached);
    asio::co_spawn(io_, command_loop(), asio::detached);
  }

 private:
  asio::awaitable<void> command_loop() {
    for (;;) {
      auto cmd = co_await rx_.recv();
      if (options_.before_command) options_.before_command();
      if (!cmd) {  // every handle is gone
        stop();
        co_return;
      }
      if (auto* r = std::get_if<RegisterCmd>(&cmd->cmd)) {
        r->reply.try_send(add(std::move(r->record)));
      } else if (auto* u = std::get_if<UnregisterCmd>(&cmd->cmd)) {
        u->reply.try_send(remove(u->fullname));
      } else if (auto* s = std::get_if<ShutdownCmd>(&cmd->cmd)) {
        stop();
        s->reply.try_send(true);
        co_return;
      }
    }
  }

  Result<> add(ServiceRecord record) {
    const std::string key = dns::canonical(record.instance_name());
    if (find(key) != entries_.end()) return fail(fmt::format("service '{}' is already registered", record.fullname()));
    auto e = std::make_shared<Entry>();
    e->key = key;
    e->base_instance = record.instance;
    e->base_host = record.host.labels().front();
    e->record = std::move(record);
    entries_.push_back(e);
    asio::co_spawn(io_, run_entry(e, e->generation, random_ms(0, 250)), asio::detached);
    return {};
  }

  Result<> remove(const std::string& fullname) {
    auto it = find(key_of(fullname));
    if (it == entries_.end()) return fail(fmt::format("service '{}' is not registered", fullname));
    std::shared_ptr<Entry> e = *it;
    entries_.erase(it);
    e->removed = true;
    if (!e->announced) return {};  // nothing went out that needs withdrawing
    const bool host_shared =
        std::any_of(entries_.begin(), entries_.end(), [&](const auto& o) { return o->record.host == e->record.host; });
    std::string failed;
    for (auto& s : sockets_) {
      const dns::Message bye = goodbye(e->record, s->iface, !host_shared);
      // Only a link that heard the records holds them in its caches.
      const bool heard = std::any_of(bye.answers.begin(), bye.answers.end(),
                                     [&](const dns::Record& r) { return s->multicast_at.contains(record_key(r)); });
      if (auto ec = send(*s, bye, s->group); ec && heard) {
        failed += fmt::format("{}{} ({}): {}", failed.empty() ? "" : "; ", s->iface.name,
                              s->group.address().is_v6() ? "IPv6" : "IPv4", ec.message());
      }
    }
    if (!failed.empty()) {
      return fail(fmt::format("sending the goodbye for {} failed on {}", e->record.fullname(), failed));
    }
    TLOG_TRACE(kTarget, "mDNS responder: goodbye sent for {}", e->record.fullname());
    return {};
  }

  void stop() {
    for (auto& e : entries_) e->removed = true;
    entries_.clear();
    boost::system::error_code ec;
    for (auto& s : sockets_) s->sock.close(ec);
    io_.stop();
  }

  std::vector<std::shared_ptr<Entry>>::iterator find(const std::string& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->key == key; });
  }

  bool alive(const Entry& e, uint64_t generation) const { return !e.removed && e.generation == generation; }

  asio::awaitable<bool> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io_, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  std::chrono::milliseconds random_ms(int lo, int hi) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng_));
  }

  enum class ProbeOutcome { Won, Conflict, Deferred, Gone };

  // After `wait`: probing, renaming on conflicts (slowed down when they come
  // too often), deferring to a host that wins a simultaneous probe, then
  // announcing (RFC 6762 sections 8.1 to 8.3).
  asio::awaitable<void> run_entry(std::shared_ptr<Entry> e, uint64_t generation, std::chrono::milliseconds wait) {
    for (;;) {
      if (!co_await sleep(wait) || !alive(*e, generation)) co_return;
      const ProbeOutcome outcome = co_await probe_names(*e, generation);
      if (outcome == ProbeOutcome::Gone) co_return;
      if (outcome == ProbeOutcome::Won) {
        co_await announce(*e, generation);
        co_return;
      }
      wait = outcome == ProbeOutcome::Conflict ? rename_after_conflict(*e) : defer_to_winner(*e);
    }
  }

  // Three probes 250 ms apart, ended early by a conflict or a lost tie-break.
  asio::awaitable<ProbeOutcome> probe_names(Entry& e, uint64_t generation) {
    e.probing = true;
    e.conflict = kNoConflict;
    for (int i = 0; i < 3 && e.conflict == kNoConflict && !e.deferred; ++i) {
      for (auto& s : sockets_) send(*s, probe(e.record, s->iface, i == 0), s->group);
      if (!co_await sleep(250ms) || !alive(e, generation)) co_return ProbeOutcome::Gone;
    }
    if (e.conflict != kNoConflict) co_return ProbeOutcome::Conflict;
    if (e.deferred) co_return ProbeOutcome::Deferred;
    co_return ProbeOutcome::Won;
  }

  // Takes new names; returns how long to wait before probing them.
  std::chrono::milliseconds rename_after_conflict(Entry& e) {
    rename(e, e.conflict);
    e.deferred = false;  // that was about the old names
    const auto wait = e.pacer.on_conflict(Clock::now());
    if (wait > 0ms) {
      TLOG_DEBUG(kTarget, "mDNS responder: frequent conflicts; probing {} in {} ms", e.record.fullname(), wait.count());
    }
    return wait;
  }

  std::chrono::milliseconds defer_to_winner(Entry& e) {
    e.deferred = false;  // a probe of the winner during the wait defers again
    TLOG_DEBUG(kTarget, "mDNS responder: another host's probe for {} wins; probing again in 1 s", e.record.fullname());
    return kTieBreakWait;
  }

  // Two announcements one second apart.
  asio::awaitable<void> announce(Entry& e, uint64_t generation) {
    e.probing = false;
    for (int i = 0; i < 2; ++i) {
      for (auto& s : sockets_) send(*s, announcement(e.record, s->iface), s->group);
      e.announced = true;
      if (i == 0 && (!co_await sleep(1s) || !alive(e, generation))) co_return;
    }
    TLOG_DEBUG(kTarget, "mDNS responder: announced {}", e.record.fullname());
  }

  void rename(Entry& e, unsigned conflict) {
    ++e.attempt;
    const std::string old = e.record.fullname();
    if (conflict & kInstanceConflict) {
      std::string suffix = fmt::format(" ({})", e.attempt);
      e.record.instance = e.base_instance.substr(0, dns::kMaxLabel - suffix.size()) + suffix;
    }
    if (conflict & kHostConflict) {
      std::string suffix = fmt::format("-{}", e.attempt);
      std::vector<std::string> labels = e.record.host.labels();
      labels.front() = e.base_host.substr(0, dns::kMaxLabel - suffix.size()) + suffix;
      e.record.host = dns::Name(std::move(labels));
    }
    TLOG_WARN(kTarget, "mDNS: name conflict for {}; probing again as {} on host {}", old, e.record.fullname(),
              e.record.host.text());
  }

  boost::system::error_code send(Socket& s, const dns::Message& m, const udp::endpoint& to) {
    const std::vector<uint8_t> bytes = dns::encode(m);
    boost::system::error_code ec;
    s.sock.send_to(asio::buffer(bytes), to, 0, ec);
    if (ec) {
      TLOG_TRACE(kTarget, "mDNS responder: sending to {} on {} failed: {}", to.address().to_string(), s.iface.name,
                 ec.message());
      return ec;
    }
    if (m.is_response() && to == s.group) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& r : m.answers) s.multicast_at[record_key(r)] = now;
    }
    return ec;
  }

  // Drops the answers that went to the group on this interface less than `gap` ago.
  static void drop_recent(Socket& s, dns::Message& m, std::chrono::milliseconds gap) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(m.answers, [&](const dns::Record& r) {
      auto it = s.multicast_at.find(record_key(r));
      return it != s.multicast_at.end() && now - it->second < gap;
    });
  }

  // True when every answer went to the group here within a quarter of its lifetime.
  static bool heard_lately(const Socket& s, const dns::Message& m) {
    const auto now = std::chrono::steady_clock::now();
    return std::all_of(m.answers.begin(), m.answers.end(), [&](const dns::Record& r) {
      auto it = s.multicast_at.find(record_key(r));
      return it != s.multicast_at.end() && now - it->second < std::chrono::seconds(r.ttl) / 4;
    });
  }

  void send_to_group(Socket& s, dns::Message m, std::chrono::milliseconds gap) {
    drop_recent(s, m, gap);
    if (!m.answers.empty()) send(s, m, s.group);
  }

  asio::awaitable<void> receive_loop(Socket& s) {
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await s.sock.async_receive_from(asio::buffer(s.buf), s.from,
                                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !s.sock.is_open()) co_return;
      if (ec) continue;
      handle(s, std::span<const uint8_t>(s.buf.data(), n), s.from);
    }
  }

  void handle(Socket& s, std::span<const uint8_t> packet, const udp::endpoint& from) {
    // A packet from outside the link is not ours to answer (RFC 6762 section 11).
    if (!on_link(s.iface, from.address())) {
      TLOG_TRACE(kTarget, "mDNS responder: ignoring {} on {}: not on the link", from.address().to_string(),
                 s.iface.name);
      return;
    }
    auto parsed = dns::parse(packet);
    if (!parsed) {
      TLOG_TRACE(kTarget, "mDNS responder: ignoring a bad packet from {}: {}", from.address().to_string(),
                 parsed.error());
      return;
    }
    const dns::Message& m = *parsed;
    if ((m.flags & dns::kOpcodeMask) != 0 || (m.flags & dns::kRcodeMask) != 0) return;
    if (m.is_response()) {
      on_response(m);
    } else {
      on_query(s, m, from);
    }
  }

  void on_response(const dns::Message& m) {
    for (auto& e : entries_) {
      const unsigned c = response_conflicts(m, e->record, ifaces_, e->probing);
      if (c == kNoConflict) continue;
      if (e->probing) {
        e->conflict |= c;
      } else {
        // A conflict after announcing: probe again (RFC 6762 section 9).
        TLOG_WARN(kTarget, "mDNS: another host claims {}; probing again", e->record.fullname());
        ++e->generation;
        e->probing = true;
        asio::co_spawn(io_, run_entry(e, e->generation, e->pacer.on_conflict(Clock::now())), asio::detached);
      }
    }
  }

  void on_query(Socket& s, const dns::Message& m, const udp::endpoint& from) {
    defer_to_rival_probes(s, m);
    const bool legacy = from.port() != options_.port;
    auto reply = answer(m, legacy, announced_services(), s.iface);
    if (!reply) {
      TLOG_TRACE(kTarget, "mDNS responder: query from {} on {}: nothing to answer", from.address().to_string(),
                 s.iface.name);
      return;
    }
    // A one-shot resolver's source may be forged: answers to it are rate-limited.
    if (legacy && !legacy_answers_.allow(from.address(), Clock::now())) {
      TLOG_TRACE(kTarget, "mDNS responder: query from {} on {}: not answered, too many from there",
                 from.address().to_string(), s.iface.name);
      return;
    }
    send_reply(s, std::move(*reply), from, legacy, !m.authorities.empty());
  }

  // A simultaneous probe from another host that wins the tie-break defers ours.
  void defer_to_rival_probes(const Socket& s, const dns::Message& query) {
    for (auto& e : entries_)
      if (e->probing && lost_tiebreak(query, e->record, s.iface, ifaces_) != kNoConflict) e->deferred = true;
  }

  // Only services past probing answer queries.
  std::vector<const ServiceRecord*> announced_services() const {
    std::vector<const ServiceRecord*> ready;
    for (const auto& e : entries_)
      if (!e->probing) ready.push_back(&e->record);
    return ready;
  }

  void send_reply(Socket& s, Reply reply, const udp::endpoint& from, bool legacy, bool probe_query) {
    // A one-shot resolver needs a direct answer. Otherwise a direct answer is
    // worth it only for records the group heard lately (RFC 6762 section 5.4),
    // and never to a probe, whose sender may not be the socket that a unicast
    // datagram to port 5353 reaches on its host.
    const bool direct = legacy || (reply.unicast && !probe_query && heard_lately(s, reply.message));
    TLOG_TRACE(kTarget, "mDNS responder: query from {} on {}: answered {}", from.address().to_string(), s.iface.name,
               direct ? "directly" : "to the group");
    const std::chrono::milliseconds gap = probe_query ? kProbeDefenceGap : kMulticastGap;
    if (direct) {
      send(s, reply.message, from);
    } else if (reply.shared) {
      // Shared answers wait 20-120 ms so that several responders do not collide.
      auto timer = std::make_shared<asio::steady_timer>(io_, random_ms(20, 120));
      timer->async_wait([this, &s, timer, gap, msg = std::move(reply.message)](boost::system::error_code ec) {
        if (!ec && s.sock.is_open()) send_to_group(s, msg, gap);
      });
    } else {
      send_to_group(s, std::move(reply.message), gap);
    }
  }

  asio::io_context& io_;
  Responder::Options options_;
  std::vector<NetInterface> ifaces_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  Receiver<Responder::Command> rx_;
  std::vector<std::shared_ptr<Entry>> entries_;
  UnicastLimiter legacy_answers_;
  std::minstd_rand rng_;
};

struct Responder::Impl {
  asio::io_context io;
  std::optional<Engine> engine;
  std::optional<Sender<Command>> tx;
  std::thread thread;
  std::promise<void> stopped_promise;
  std::future<void> stopped = stopped_promise.get_future();

  template <class T>
  Result<Receiver<T>> post(auto make_cmd) {
    if (!tx) return fail("mDNS responder is shut down");
    auto [reply_tx, reply_rx] = channel<T>(1);
    switch (tx->try_send(Command{make_cmd(std::move(reply_tx))})) {
      case TrySend::Ok: return std::move(reply_rx);
      case TrySend::Full: return fail("mDNS responder command queue is full");
      case TrySend::Closed: break;
    }
    return fail("mDNS responder is shut down");
  }
};

Result<Responder> Responder::create(Options options) {
  auto listed = list_interfaces();
  if (!listed) return fail(listed.error().context("listing network interfaces"));
  std::vector<NetInterface> ifaces;
  for (auto& i : *listed) {
    if (!options.interfaces.empty() &&
        std::find(options.interfaces.begin(), options.interfaces.end(), i.name) == options.interfaces.end())
      continue;
    ifaces.push_back(std::move(i));
  }
  auto impl = std::make_unique<Impl>();
  std::vector<std::unique_ptr<Socket>> sockets;
  std::optional<Error> last_error;
  for (const auto& iface : ifaces) {
    for (bool v6 : {false, true}) {
      if (v6 ? iface.v6.empty() : iface.v4.empty()) continue;
      auto s = open_socket(impl->io, iface, v6, options.port);
      if (s) {
        sockets.push_back(std::move(*s));
      } else {
        TLOG_DEBUG(kTarget, "mDNS responder: {}", s.error());
        last_error = s.error();
      }
    }
  }
  if (sockets.empty()) {
    if (last_error) return fail(*last_error);
    return fail("no multicast-capable network interface with an address");
  }
  for (const auto& s : sockets)
    TLOG_DEBUG(kTarget, "mDNS responder: serving {} ({})", s->iface.name, s->group.address().is_v6() ? "IPv6" : "IPv4");
  auto [tx, rx] = channel<Command>(16);
  impl->tx.emplace(std::move(tx));
  impl->engine.emplace(impl->io, std::move(options), std::move(ifaces), std::move(sockets), std::move(rx));
  impl->engine->start();
  // The thread shares the state, so a responder that does not stop in time can be left behind.
  std::shared_ptr<Impl> shared = std::move(impl);
  shared->thread = std::thread([state = shared] {
    state->io.run();
    state->stopped_promise.set_value();
  });
  return Responder(std::move(shared));
}

Responder::Responder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Responder::~Responder() { release(); }

void Responder::release() {
  if (!impl_) return;
  impl_->tx.reset();  // the engine stops once its command channel closes
  if (impl_->stopped.wait_for(kStopWait) == std::future_status::ready) {
    impl_->thread.join();
  } else {
    TLOG_DEBUG(kTarget, "mDNS responder: not stopped yet; leaving its thread to finish alone");
    impl_->thread.detach();
  }
  impl_.reset();
}

Result<> Responder::register_service(ServiceRecord record) {
  auto reply = impl_->post<Result<>>([&](Sender<Result<>> r) { return RegisterCmd{std::move(record), std::move(r)}; });
  if (!reply) return std::unexpected(reply.error());
  auto result = reply->recv_blocking(std::chrono::duration_cast<std::chrono::milliseconds>(kReplyWait));
  if (!result) return fail("mDNS responder did not take the service");
  return *result;
}

Result<Receiver<Result<>>> Responder::unregister(const std::string& fullname) {
  return impl_->post<Result<>>([&](Sender<Result<>> r) { return UnregisterCmd{fullname, std::move(r)}; });
}

Result<Receiver<bool>> Responder::shutdown() {
  auto reply = impl_->post<bool>([](Sender<bool> r) { return ShutdownCmd{std::move(r)}; });
  impl_->tx.reset();
  return reply;
}

}  // namespace torvex::net::discovery
