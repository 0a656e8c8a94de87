#include "common/channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace torvex {
namespace {

namespace asio = boost::asio;

template <class F>
auto run_on(asio::io_context& io, F f) {
  using R = typename decltype(f())::value_type;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  asio::co_spawn(io, std::move(f), [p](std::exception_ptr e, R r) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(r));
  });
  return fut;
}

TEST(Channel, TrySendRespectsCapacityAndClose) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Ok);
  { auto moved = std::move(rx); }  // receiver gone
  EXPECT_EQ(tx.try_send(5), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiverSeesQueuedItemsBeforeClose) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  {
    auto sender = std::move(tx);
    ASSERT_EQ(sender.try_send(1), TrySend::Ok);
    auto second = sender;  // two senders
    ASSERT_EQ(second.try_send(2), TrySend::Ok);
  }  // last sender gone
  auto fut = run_on(io, [&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  });
  io.run();
  EXPECT_EQ(fut.get(), (std::vector<int>{1, 2}));
}

TEST(Channel, SendWaitsForRoomAndFailsWhenReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  auto rxp = std::make_unique<Receiver<int>>(std::move(rx));
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        results.push_back(co_await tx.send(1));
        results.push_back(co_await tx.send(2));  // waits: queue full
        results.push_back(co_await tx.send(3));  // receiver gone by now
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(results.size(), 1u);  // second send still waiting
        EXPECT_EQ(rxp->try_recv(), 1);
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(results.size(), 2u);
        rxp.reset();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

TEST(Channel, PlainThreadsFeedAnAsyncReceiver) {
  asio::thread_pool pool(2);
  auto [tx, rx] = channel<int>(3);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  std::atomic<int> full{0};
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([tx, t, &full]() mutable {
      for (int i = 0; i < kPerThread; ++i) {
        while (tx.try_send(t * kPerThread + i) == TrySend::Full) {
          ++full;
          std::this_thread::yield();
        }
      }
    });
  }
  { auto drop = std::move(tx); }
  std::promise<long> sum;
  asio::co_spawn(
      pool,
      [&rx = rx]() -> asio::awaitable<long> {
        long s = 0;
        while (auto v = co_await rx.recv()) s += *v;
        co_return s;
      },
      [&sum](std::exception_ptr, long s) { sum.set_value(s); });
  for (auto& p : producers) p.join();
  const long n = 3L * kPerThread;
  EXPECT_EQ(sum.get_future().get(), n * (n - 1) / 2);
  pool.join();
}

TEST(Channel, BlockingReceiveTimesOutAndEndsOnClose) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(rx.recv_blocking(std::chrono::milliseconds(10)), std::nullopt);
  std::thread t([tx = std::move(tx)]() mutable { ASSERT_EQ(tx.try_send(9), TrySend::Ok); });
  t.join();
  EXPECT_EQ(rx.recv_blocking(), 9);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

}  // namespace
}  // namespace torvex
