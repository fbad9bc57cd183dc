// Bounded channels between the agent's tasks. A pipe closes for its receiver
// when the last sender handle is gone and for its senders when the receiver
// is gone. A Notifier lets one task wait on several sources at once: it is
// poked whenever a watched pipe gains an item or closes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace cov::agent {

class Notifier {
 public:
  void poke() {
    rt::detail::Waker w;
    {
      std::lock_guard l(mu_);
      flag_ = true;
      w = std::move(w_);
    }
    w.wake();
  }
  // Returns at once when poked since the last wait.
  rt::Task<void> wait() {
    {
      std::lock_guard l(mu_);
      if (flag_) {
        flag_ = false;
        co_return;
      }
    }
    co_await rt::detail::suspend([this](rt::detail::Waker w) {
      std::unique_lock l(mu_);
      if (flag_) {
        l.unlock();
        w.wake();
        return;
      }
      w_ = std::move(w);
    });
    std::lock_guard l(mu_);
    flag_ = false;
  }

 private:
  std::mutex mu_;
  bool flag_ = false;
  rt::detail::Waker w_;
};

namespace detail {
template <class T>
struct PipeState {
  std::mutex mu;
  std::deque<T> buf;
  std::size_t cap = 1;
  std::size_t senders = 0;
  bool receiver = true;
  std::deque<rt::detail::Waker> send_waiters;
  rt::detail::Waker recv_waiter;
  std::vector<std::shared_ptr<Notifier>> watchers;

  // Called with mu held; returns what to wake after unlocking.
  std::vector<std::shared_ptr<Notifier>> on_change(rt::detail::Waker& w) {
    w = std::move(recv_waiter);
    return watchers;
  }
};
}  // namespace detail

enum class SendResult { Sent, Full, Closed };

template <class T>
class PipeSender {
 public:
  PipeSender() = default;
  explicit PipeSender(std::shared_ptr<detail::PipeState<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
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
    rt::detail::Waker w;
    std::vector<std::shared_ptr<Notifier>> ns;
    {
      std::lock_guard l(s_->mu);
      if (--s_->senders == 0) ns = s_->on_change(w);
    }
    w.wake();
    for (auto& n : ns) n->poke();
    s_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

  SendResult try_send(T& v) {
    rt::detail::Waker w;
    std::vector<std::shared_ptr<Notifier>> ns;
    {
      std::lock_guard l(s_->mu);
      if (!s_->receiver) return SendResult::Closed;
      if (s_->buf.size() >= s_->cap) return SendResult::Full;
      s_->buf.push_back(std::move(v));
      ns = s_->on_change(w);
    }
    w.wake();
    for (auto& n : ns) n->poke();
    return SendResult::Sent;
  }

  // Waits for room; false when the receiver is gone (the value is dropped).
  rt::Task<bool> send(T v) {
    for (;;) {
      SendResult r = try_send(v);
      if (r != SendResult::Full) co_return r == SendResult::Sent;
      co_await rt::detail::suspend([this](rt::detail::Waker w) {
        std::unique_lock l(s_->mu);
        if (!s_->receiver || s_->buf.size() < s_->cap) {
          l.unlock();
          w.wake();
          return;
        }
        s_->send_waiters.push_back(std::move(w));
      });
    }
  }

 private:
  std::shared_ptr<detail::PipeState<T>> s_;
};

template <class T>
class PipeReceiver {
 public:
  PipeReceiver() = default;
  explicit PipeReceiver(std::shared_ptr<detail::PipeState<T>> s) : s_(std::move(s)) {}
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
    std::deque<rt::detail::Waker> ws;
    std::deque<T> drop;
    {
      std::lock_guard l(s_->mu);
      s_->receiver = false;
      ws.swap(s_->send_waiters);
      drop.swap(s_->buf);
    }
    for (auto& w : ws) w.wake();
    s_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

  void watch(std::shared_ptr<Notifier> n) {
    std::lock_guard l(s_->mu);
    s_->watchers.push_back(std::move(n));
  }

  // An item, or nullopt; `closed` is set when nothing more can come.
  std::optional<T> try_receive(bool& closed) {
    closed = false;
    rt::detail::Waker w;
    std::optional<T> out;
    {
      std::lock_guard l(s_->mu);
      if (!s_->buf.empty()) {
        out.emplace(std::move(s_->buf.front()));
        s_->buf.pop_front();
        if (!s_->send_waiters.empty()) {
          w = std::move(s_->send_waiters.front());
          s_->send_waiters.pop_front();
        }
      } else if (s_->senders == 0) {
        closed = true;
      }
    }
    w.wake();
    return out;
  }

  bool ready() {
    std::lock_guard l(s_->mu);
    return !s_->buf.empty() || s_->senders == 0;
  }

  // nullopt once every sender is gone and the buffer is drained.
  rt::Task<std::optional<T>> receive() {
    for (;;) {
      bool closed = false;
      auto v = try_receive(closed);
      if (v || closed) co_return v;
      co_await rt::detail::suspend([this](rt::detail::Waker w) {
        std::unique_lock l(s_->mu);
        if (!s_->buf.empty() || s_->senders == 0) {
          l.unlock();
          w.wake();
          return;
        }
        s_->recv_waiter = std::move(w);
      });
    }
  }

  std::size_t size() {
    std::lock_guard l(s_->mu);
    return s_->buf.size();
  }

 private:
  std::shared_ptr<detail::PipeState<T>> s_;
};

template <class T>
std::pair<PipeSender<T>, PipeReceiver<T>> make_pipe(std::size_t capacity) {
  auto s = std::make_shared<detail::PipeState<T>>();
  s->cap = capacity;
  return {PipeSender<T>(s), PipeReceiver<T>(s)};
}

}  // namespace cov::agent
