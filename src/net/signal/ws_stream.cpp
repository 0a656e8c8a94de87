#include "net/signal/ws_stream.h"

#include <algorithm>

namespace torvex::net::signal {

bool FrameScanner::feed(const unsigned char* data, std::size_t size) {
  while (size > 0 && !refused_) {
    if (payload_left_ > 0) {
      auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      data += skip;
      size -= skip;
      payload_left_ -= skip;
      continue;
    }
    header_[have_++] = *data++;
    --size;
    if (have_ == 2) {
      // Byte 1: mask bit and 7-bit length (126: 16-bit length, 127: 64-bit).
      const unsigned len7 = header_[1] & 0x7F;
      need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
    }
    if (have_ < 2 || have_ < need_) continue;
    std::uint64_t length = header_[1] & 0x7F;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
    }
    if (length > max_payload_) refused_ = true;
    payload_left_ = length;
    have_ = 0;
    need_ = 2;
  }
  return !refused_;
}

void teardown(boost::beast::role_type role, FrameLimitedStream& stream, boost::beast::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

void apply_ws_settings(WsStream& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.write_buffer_bytes(kWsBufferBytes);
  ws.auto_fragment(false);
  ws.text(true);
}

}  // namespace torvex::net::signal
