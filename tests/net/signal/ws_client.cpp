#include "ws_client.h"

#include "testkit/wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <chrono>
#include <thread>

namespace torvex::net::signal::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kPatience = std::chrono::seconds(60);

WsClient::WsClient(std::uint16_t port, Options options) : ws_(ioc_) {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.open(tcp::v4());
  if (options.receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  // A read or write that hangs fails the test instead.
  timeval timeout{static_cast<time_t>(kPatience.count()), 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (!options.source_address.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(options.source_address), 0));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws_.set_option(websocket::stream_base::decorator([decorate = options.decorate](websocket::request_type& req) {
    if (decorate) decorate(req);
  }));
  ws_.read_message_max(std::size_t{64} << 20);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(std::size_t{1} << 20);
  ws_.handshake(response_, "127.0.0.1", "/ws");
}

void WsClient::send(const std::string& text) {
  ws_.text(true);
  ws_.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  ws_.binary(true);
  ws_.write(asio::buffer(bytes));
}

void WsClient::send_frame(const std::string& payload, bool fin) {
  ws_.text(true);
  ws_.write_some(fin, asio::buffer(payload));
}

std::optional<std::string> WsClient::recv() {
  buffer_.clear();
  beast::error_code ec;
  ws_.read(buffer_, ec);
  if (ec) {
    ADD_FAILURE() << "ws read: " << ec.message();
    return std::nullopt;
  }
  EXPECT_TRUE(ws_.got_text());
  return beast::buffers_to_string(buffer_.data());
}

nlohmann::json WsClient::recv_json() {
  auto text = recv();
  if (!text) return nullptr;
  return nlohmann::json::parse(*text);
}

bool WsClient::ended_by_host() {
  buffer_.clear();
  beast::error_code ec;
  ws_.read(buffer_, ec);
  if (!ec) ADD_FAILURE() << "unexpected message: " << beast::buffers_to_string(buffer_.data());
  // A timed-out read is not an end.
  return ec && ec != asio::error::would_block && ec != asio::error::try_again;
}

std::size_t wait_for_log(const log::Capture& capture, std::string_view text, std::size_t at_least) {
  std::size_t n = 0;
  torvex::testkit::eventually([&] { return (n = capture.find(text).size()) >= at_least; }, kPatience);
  return n;
}

namespace {

class Recorder final : public SessionControl {
 public:
  explicit Recorder(std::shared_ptr<ControlRecord> record) : record_(std::move(record)) {}

  asio::awaitable<bool> start(const Sender<ServerMsg>& queue, std::optional<VideoRequest> video) override {
    record_->add(video ? "start " + std::to_string(video->fps.value_or(0)) : "start");
    session_queue_.emplace(queue);
    if (!record_->start_succeeds) {
      ServerMsg failed = ServerMsg::error(ErrorCode::StartFailed, "session: no encoder");
      co_await session_queue_->send(std::move(failed));
      session_queue_.reset();
      co_return false;
    }
    ServerMsg offer{ServerMsg::Offer{"v=0"}};
    co_await session_queue_->send(std::move(offer));
    co_return true;
  }
  asio::awaitable<void> answer(std::string sdp) override {
    record_->add("answer " + sdp);
    if (record_->answer_throws) throw std::runtime_error("answer failed");
    co_return;
  }
  asio::awaitable<void> ice(IceCandidate candidate) override {
    record_->add("ice " + candidate.candidate + " " + candidate.sdp_mid.value_or("-") + " " +
                 (candidate.sdp_mline_index ? std::to_string(*candidate.sdp_mline_index) : "-"));
    co_return;
  }
  // A held session's last message goes out through its own sending end,
  // which is released here.
  asio::awaitable<void> end() override {
    record_->add("end");
    if (session_queue_) {
      ServerMsg last{IceCandidate{"last", {}, {}}};
      co_await session_queue_->send(std::move(last));
      session_queue_.reset();
    }
  }

 private:
  std::shared_ptr<ControlRecord> record_;
  std::optional<Sender<ServerMsg>> session_queue_;
};

}  // namespace

SessionControlFactory RecordingControl::factory() const {
  return [record = record_](std::shared_ptr<const host::HostConfig>) { return std::make_unique<Recorder>(record); };
}

}  // namespace torvex::net::signal::testkit
