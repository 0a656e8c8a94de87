#include "net/session/webrtc_gst_sender.h"

#include <algorithm>

namespace torvex::net::session::webrtc::gst {
namespace {

constexpr std::size_t kMaxRtcpBatches = 64;

Error stopped_error() { return Error("RTP sender stopped: peer connection closed"); }

}  // namespace

boost::asio::awaitable<Result<std::vector<RtcpPacket>>> GstRtpSender::read_rtcp(std::span<std::uint8_t> buffer) {
  co_return co_await suspend<std::vector<RtcpPacket>>([this, buffer](Completion<std::vector<RtcpPacket>> done) {
    std::unique_lock lock(mu_);
    if (!batches_.empty()) {
      auto batch = std::move(batches_.front());
      batches_.pop_front();
      lock.unlock();
      done(take(std::move(batch), buffer));
    } else if (stopped_) {
      lock.unlock();
      done(fail(stopped_error()));
    } else if (reader_) {
      lock.unlock();
      done(fail("read_rtcp is already waiting on this sender"));
    } else {
      reader_ = std::move(done);
      scratch_ = buffer;
    }
  });
}

void GstRtpSender::deliver(Batch batch) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  if (reader_) {
    auto done = std::move(reader_);
    reader_ = nullptr;
    auto scratch = scratch_;
    lock.unlock();
    done(take(std::move(batch), scratch));
    return;
  }
  if (batches_.size() == kMaxRtcpBatches) batches_.pop_front();
  batches_.push_back(std::move(batch));
}

void GstRtpSender::stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  batches_.clear();
  auto done = std::move(reader_);
  reader_ = nullptr;
  lock.unlock();
  if (done) done(fail(stopped_error()));
}

std::vector<RtcpPacket> GstRtpSender::take(Batch batch, std::span<std::uint8_t> scratch) {
  std::copy_n(batch.raw.begin(), std::min(batch.raw.size(), scratch.size()), scratch.begin());
  return std::move(batch.packets);
}

}  // namespace torvex::net::session::webrtc::gst
