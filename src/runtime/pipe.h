// A channel owned through handles, for tasks that come and go: it finishes
// for its receiver when the last sender handle is gone (what is buffered or
// waiting still comes) and is discarded for its senders when the receiver is
// gone. Every wait through the handles may be cancelled.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/channel.h"

namespace cov::rt {

namespace detail {
template <class T>
struct PipeEnds {
  explicit PipeEnds(std::size_t capacity) : ch(capacity) {}
  Channel<T> ch;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

template <class T>
class PipeSender {
 public:
  PipeSender() = default;
  explicit PipeSender(std::shared_ptr<detail::PipeEnds<T>> s) : s_(std::move(s)) {
    if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  PipeSender(const PipeSender& o) : PipeSender(o.s_) {}
  PipeSender(PipeSender&& o) noexcept : s_(std::move(o.s_)) {}
  PipeSender& operator=(PipeSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~PipeSender() { reset(); }
  void reset() {
    if (!s_) return;
    if (s_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) s_->ch.finish();
    s_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

  // A send that has taken its place (see Channel::Queued); it keeps the pipe.
  class Queued {
   public:
    Queued() = default;
    Queued(Queued&&) noexcept = default;
    Queued& operator=(Queued&&) = delete;
    // false when the receiver is gone (the value is dropped).
    Task<bool> wait() { return q_.wait(); }

   private:
    friend class PipeSender;
    Queued(std::shared_ptr<detail::PipeEnds<T>> s, typename Channel<T>::Queued q)
        : s_(std::move(s)), q_(std::move(q)) {}
    std::shared_ptr<detail::PipeEnds<T>> s_;  // outlives q_
    typename Channel<T>::Queued q_;
  };

  SendResult try_send(T& v) { return s_->ch.try_send(v); }
  Queued enqueue(T v) { return Queued(s_, s_->ch.enqueue(std::move(v))); }
  // Waits for room; false when the receiver is gone (the value is dropped).
  Task<bool> send(T v) {
    Queued q = enqueue(std::move(v));
    co_return co_await q.wait();
  }

 private:
  std::shared_ptr<detail::PipeEnds<T>> s_;
};

template <class T>
class PipeReceiver {
 public:
  PipeReceiver() = default;
  explicit PipeReceiver(std::shared_ptr<detail::PipeEnds<T>> s) : s_(std::move(s)) {}
  PipeReceiver(PipeReceiver&& o) noexcept = default;
  PipeReceiver& operator=(PipeReceiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~PipeReceiver() { close(); }
  // Senders see the pipe closed; what is buffered is dropped.
  void close() {
    if (!s_) return;
    s_->ch.discard();
    s_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

  void watch(std::shared_ptr<Notifier> n) { s_->ch.watch(std::move(n)); }
  // An item, or nullopt; `closed` is set when nothing more can come.
  std::optional<T> try_receive(bool& closed) { return s_->ch.try_receive(closed); }
  bool ready() { return s_->ch.ready(); }
  // nullopt once every sender is gone and the buffer is drained.
  Task<std::optional<T>> receive() { return s_->ch.receive_cancellable(); }
  std::size_t size() { return s_->ch.size(); }

 private:
  std::shared_ptr<detail::PipeEnds<T>> s_;
};

template <class T>
std::pair<PipeSender<T>, PipeReceiver<T>> make_pipe(std::size_t capacity) {
  auto s = std::make_shared<detail::PipeEnds<T>>(capacity);
  return {PipeSender<T>(s), PipeReceiver<T>(s)};
}

}  // namespace cov::rt
