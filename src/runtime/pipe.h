// A bounded channel owned through handles, for tasks that come and go: it
// closes for its receiver when the last sender handle is gone and for its
// senders when the receiver is gone (what is buffered is then dropped).
// Senders waiting for room are served first come, first served, ahead of
// any newcomer, and one that stops waiting leaves the queue with its value.
// Every wait may be cancelled. A Notifier lets one task wait on several
// sources at once: it is poked whenever a watched pipe gains an item or
// closes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace cov::rt {

class Notifier {
 public:
  void poke() {
    Waker w;
    {
      std::lock_guard l(mu_);
      flag_ = true;
      w = std::move(w_);
    }
    w.wake();
  }
  // Returns at once when poked since the last wait.
  Task<void> wait() {
    {
      std::lock_guard l(mu_);
      if (flag_) {
        flag_ = false;
        co_return;
      }
    }
    co_await suspend([this](Waker w) {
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
  Waker w_;
};

namespace detail {
template <class T>
struct SendWaiter {
  std::optional<T> value;
  bool done = false;  // moved into the buffer, or dropped because the pipe closed
  bool sent = false;
  Waker w;
};

template <class T>
struct PipeState {
  std::mutex mu;
  std::deque<T> buf;
  std::size_t cap = 1;
  std::size_t senders = 0;
  bool receiver = true;
  // Senders waiting for room, oldest first; each holds its value until the
  // receiver moves it into the buffer.
  std::deque<std::shared_ptr<SendWaiter<T>>> send_waiters;
  Waker recv_waiter;
  std::vector<std::shared_ptr<Notifier>> watchers;

  // Called with mu held; returns what to wake after unlocking.
  std::vector<std::shared_ptr<Notifier>> on_change(Waker& w) {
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
    Waker w;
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

  // Never ahead of a sender that waits for room.
  SendResult try_send(T& v) { return place(v, false); }

  // A send that has taken its place: done at once, or queued behind the
  // senders that were waiting before it. Dropped while still queued (its
  // wait cancelled, or never awaited), it leaves the queue with its value.
  class Queued {
   public:
    Queued() = default;
    Queued(Queued&& o) noexcept
        : s_(std::move(o.s_)), waiter_(std::move(o.waiter_)), sent_(o.sent_) {}
    Queued& operator=(Queued&&) = delete;
    ~Queued() {
      if (!waiter_) return;
      std::lock_guard l(s_->mu);
      if (!waiter_->done) std::erase(s_->send_waiters, waiter_);
    }

    // Waits for the value to enter the pipe; false when the receiver is gone
    // (the value is dropped).
    Task<bool> wait() {
      if (!waiter_) co_return sent_;
      // Plain pointers (g++ 12: see rt::Task).
      co_await suspend([s = s_.get(), n = waiter_.get()](Waker w) {
        std::unique_lock l(s->mu);
        if (n->done) {
          l.unlock();
          w.wake();
          return;
        }
        n->w = std::move(w);
      });
      co_return waiter_->sent;
    }

   private:
    friend class PipeSender;
    std::shared_ptr<detail::PipeState<T>> s_;
    std::shared_ptr<detail::SendWaiter<T>> waiter_;
    bool sent_ = false;
  };

  // Places the value now, or queues it behind the senders already waiting:
  // waiting senders are served first come, first served.
  Queued enqueue(T v) {
    Queued q;
    const SendResult r = place(v, true, &q);
    q.sent_ = r == SendResult::Sent;
    return q;
  }

  // Waits for room; false when the receiver is gone (the value is dropped).
  Task<bool> send(T v) {
    Queued q = enqueue(std::move(v));
    co_return co_await q.wait();
  }

 private:
  // Puts v in the buffer when there is room and nobody waits for it; else
  // Full, or, with `queue`, v is queued in q (and the result is Full).
  SendResult place(T& v, bool queue, Queued* q = nullptr) {
    Waker w;
    std::vector<std::shared_ptr<Notifier>> ns;
    {
      std::lock_guard l(s_->mu);
      if (!s_->receiver) return SendResult::Closed;
      if (!s_->send_waiters.empty() || s_->buf.size() >= s_->cap) {
        if (!queue) return SendResult::Full;
        auto n = std::make_shared<detail::SendWaiter<T>>();
        n->value.emplace(std::move(v));
        s_->send_waiters.push_back(n);
        q->s_ = s_;
        q->waiter_ = std::move(n);
        return SendResult::Full;
      }
      s_->buf.push_back(std::move(v));
      ns = s_->on_change(w);
    }
    w.wake();
    for (auto& n : ns) n->poke();
    return SendResult::Sent;
  }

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
    std::deque<std::shared_ptr<detail::SendWaiter<T>>> ws;
    std::deque<T> drop;
    std::vector<Waker> wakers;
    {
      std::lock_guard l(s_->mu);
      s_->receiver = false;
      ws.swap(s_->send_waiters);
      drop.swap(s_->buf);
      for (auto& n : ws) {
        n->done = true;
        wakers.push_back(std::move(n->w));
      }
    }
    for (auto& w : wakers) w.wake();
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
    Waker w;
    std::optional<T> out;
    {
      std::lock_guard l(s_->mu);
      if (!s_->buf.empty()) {
        out.emplace(std::move(s_->buf.front()));
        s_->buf.pop_front();
        // The room goes to the oldest waiting sender, never to a newcomer.
        if (!s_->send_waiters.empty()) {
          auto n = std::move(s_->send_waiters.front());
          s_->send_waiters.pop_front();
          s_->buf.push_back(std::move(*n->value));
          n->value.reset();
          n->done = n->sent = true;
          w = std::move(n->w);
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
  Task<std::optional<T>> receive() {
    for (;;) {
      bool closed = false;
      auto v = try_receive(closed);
      if (v || closed) co_return v;
      co_await suspend([this](Waker w) {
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

}  // namespace cov::rt
