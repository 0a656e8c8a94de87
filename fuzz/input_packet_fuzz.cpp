// libFuzzer target: any bytes through the input channel's packet decoder and
// the echo reply.
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz/check.h"
#include "net/session/input_channel.h"

namespace session = torvex::net::session;
using torvex::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> message(data, size);
  auto packet = session::decode_input_packet(message);
  if (!packet) {
    check(!packet.error().message().empty());
    return 0;
  }
  check(size > 0);
  const uint8_t op = data[0];
  // A decoded packet is of the kind its opcode names.
  if (const auto* ping = std::get_if<session::Ping>(&*packet)) {
    check(op == session::kOpPing && size >= 9);
    const auto reply = session::pong(*ping);
    check(reply[0] == session::kOpPong && std::equal(reply.begin() + 1, reply.end(), data + 1));
  } else {
    const auto kind = session::input_kind_name(op);
    check(kind.has_value());
  }
  return 0;
}
