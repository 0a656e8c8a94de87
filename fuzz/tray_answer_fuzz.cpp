// libFuzzer target: any bytes as the desktop program's HTTP answer, through
// the tray's answer reader and its readers of the features and runtime.json.
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "tray/client.h"

namespace tray = torvex::tray;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  if (auto body = tray::answer_body(answer)) {
    check(body->size() + 4 <= answer.size() && answer.ends_with(*body));
    const tray::Features f = tray::parse_features(*body);
    check(tray::parse_features(*body) == f);
  }
  if (auto port = tray::parse_runtime_port(answer)) check(*port != 0);
  return 0;
}
