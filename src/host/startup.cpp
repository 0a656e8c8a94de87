#include "host/startup.h"

#include "common/log.h"

namespace torvex::host {

HostConfig build_config(const Args& args, std::string pin, std::string name) {
  HostConfig config;
  config.pin = std::move(pin);
  config.name = std::move(name);
  config.ice_servers = std::make_shared<const std::vector<std::string>>();
  config.monitor = args.monitor;
  config.port = args.port;
  config.serve_test_page = args.serve_test_page;
  config.mdns = !args.no_mdns;
  return config;
}

void log_banner(const HostConfig& config) {
  TLOG_INFO(kTarget, "TorvexTV stream host");
  TLOG_INFO(kTarget, "  name    : {}", config.name);
  TLOG_INFO(kTarget, "  signal  : ws://<this-pc>:{}/ws", config.port);
  TLOG_INFO(kTarget, "  test page: http://localhost:{}/", config.port);
  TLOG_INFO(kTarget, "  mDNS    : {}", config.mdns ? "_torvextv._tcp.local." : "off");
  TLOG_INFO(kTarget, "  PAIRING PIN: {}", config.pin);
}

}  // namespace torvex::host
