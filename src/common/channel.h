// Bounded multi-producer, single-consumer channel for the async runtime and
// plain threads alike.
//
//   auto [tx, rx] = torvex::channel<Msg>(32);
//   co_await tx.send(m);      // waits while full; false once the receiver is gone
//   tx.try_send(m);           // never waits: Ok, Full or Closed
//   auto m = co_await rx.recv();  // nullopt once every sender is gone and the queue drained
//
// The channel closes when the last Sender is destroyed; items already queued
// are still delivered.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace torvex {

enum class TrySend { Ok, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable cv;  // for blocking receivers
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::deque<std::move_only_function<void()>> send_waiters;  // wake a waiting sender
  std::move_only_function<void()> recv_waiter;               // wake the waiting receiver

  // Wakers run outside the lock; each posts its coroutine's continuation.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    auto w = std::exchange(recv_waiter, nullptr);
    cv.notify_all();
    lock.unlock();
    if (w) w();
  }
  void wake_one_sender(std::unique_lock<std::mutex>& lock) {
    std::move_only_function<void()> w;
    if (!send_waiters.empty()) {
      w = std::move(send_waiters.front());
      send_waiters.pop_front();
    }
    lock.unlock();
    if (w) w();
  }
  void wake_all_senders(std::unique_lock<std::mutex>& lock) {
    auto ws = std::exchange(send_waiters, {});
    lock.unlock();
    for (auto& w : ws) w();
  }
};

// Stores an asio completion handler as a callable that posts it.
template <class Handler>
std::move_only_function<void()> poster(Handler&& h) {
  return [h = std::forward<Handler>(h)]() mutable {
    auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    boost::asio::post(ex, std::move(h));
  };
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits for room. Returns false (and drops `value`) once the receiver is gone.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      {
        std::unique_lock lock(s_->mutex);
        if (!s_->receiver_alive) co_return false;
        if (s_->queue.size() < s_->capacity) {
          s_->queue.push_back(std::move(value));
          s_->wake_receiver(lock);
          co_return true;
        }
      }
      co_await wait_for_room();
    }
  }

  // Never waits; usable from any thread.
  TrySend try_send(T value) {
    std::unique_lock lock(s_->mutex);
    if (!s_->receiver_alive) return TrySend::Closed;
    if (s_->queue.size() >= s_->capacity) return TrySend::Full;
    s_->queue.push_back(std::move(value));
    s_->wake_receiver(lock);
    return TrySend::Ok;
  }

  // True once the receiving end has been dropped.
  bool is_closed() const {
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }

  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::unique_lock lock(s_->mutex);
    if (--s_->senders == 0) s_->wake_receiver(lock);
  }

  auto wait_for_room() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [s = s_](auto handler) {
          std::unique_lock lock(s->mutex);
          if (!s->receiver_alive || s->queue.size() < s->capacity) {
            lock.unlock();
            detail::poster(std::move(handler))();
            return;
          }
          s->send_waiters.push_back(detail::poster(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (is_finished()) co_return std::nullopt;
      co_await wait_for_item();
    }
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(s_->mutex);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->wake_one_sender(lock);
    return v;
  }

  // Blocks the calling thread; nullopt on close or when `timeout` passes.
  std::optional<T> recv_blocking(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lock(s_->mutex);
    auto ready = [this] { return !s_->queue.empty() || s_->senders == 0; };
    if (timeout) {
      if (!s_->cv.wait_for(lock, *timeout, ready)) return std::nullopt;
    } else {
      s_->cv.wait(lock, ready);
    }
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->wake_one_sender(lock);
    return v;
  }

  // True once every sender is gone and nothing is left to read.
  bool is_finished() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.empty() && s_->senders == 0;
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void close() {
    if (!s_) return;
    std::unique_lock lock(s_->mutex);
    s_->receiver_alive = false;
    s_->queue.clear();
    s_->wake_all_senders(lock);
  }

  auto wait_for_item() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [s = s_](auto handler) {
          std::unique_lock lock(s->mutex);
          if (!s->queue.empty() || s->senders == 0) {
            lock.unlock();
            detail::poster(std::move(handler))();
            return;
          }
          s->recv_waiter = detail::poster(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace torvex
