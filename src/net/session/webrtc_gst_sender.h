// The RTP sender of a track: the receiver's RTCP, queued until read.
// Private to the stack wrapper.
#pragma once

#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "net/session/webrtc.h"
#include "net/session/webrtc_gst_async.h"

namespace torvex::net::session::webrtc::gst {

class GstRtpSender final : public RtpSender {
 public:
  // One datagram: its packets and its bytes.
  struct Batch {
    std::vector<RtcpPacket> packets;
    std::vector<std::uint8_t> raw;
  };

  boost::asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp(std::span<std::uint8_t> buffer) override;

  // Hands the batch to a waiting reader, or queues it (the oldest goes when
  // the queue is full). Nothing once stopped.
  void deliver(Batch batch);
  // Fails a waiting read and every later one.
  void stop();

 private:
  static std::vector<RtcpPacket> take(Batch batch, std::span<std::uint8_t> scratch);

  std::mutex mu_;
  std::deque<Batch> batches_;
  Completion<std::vector<RtcpPacket>> reader_;
  std::span<std::uint8_t> scratch_;
  bool stopped_ = false;
};

}  // namespace torvex::net::session::webrtc::gst
