// Advertises one host name until SIGINT or SIGTERM, logging to standard output:
// the responder alone, for the namespace test.
//   torvex_mdns_advertise NAME PORT
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "net/discovery/mdns.h"

namespace {

class StdoutBackend : public torvex::log::Backend {
 public:
  bool enabled(torvex::log::Level, std::string_view) const override { return true; }
  void write(torvex::log::Level level, std::string_view target, std::string_view message) override {
    fmt::print("{} {}: {}\n", torvex::log::level_name(level), target, message);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: {} NAME PORT\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  torvex::log::set_backend(std::make_unique<StdoutBackend>());

  auto adv = torvex::net::discovery::MdnsAdvertiser::start(argv[1], static_cast<uint16_t>(std::atoi(argv[2])));
  if (!adv) {
    fmt::print("mDNS advertising unavailable ({:#})\n", adv.error());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  { auto gone = std::move(*adv); }
  return 0;
}
