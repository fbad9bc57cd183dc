// Bounded channel between runtime tasks; capacity 0 makes every send wait
// for a receiver. Senders waiting for room are served first come, first
// served, ahead of any newcomer, and one that stops waiting leaves the queue
// with its value. Each wait comes in two kinds, chosen by the caller:
// send() and receive() hand values through the waiters' frames, so a
// cancellation does not end them; Queued::wait() and receive_cancellable()
// end with the task, losing nothing. Whoever owns the
// channel ends it with close(), finish() or discard(); the pipe
// (runtime/pipe.h) is the same channel owned through handles that end it as
// they go.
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

// Lets one task wait on several sources: a watched channel pokes it whenever
// it gains an item or closes.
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

enum class SendResult { Sent, Full, Closed };

template <class T>
class Channel {
  struct SendWaiter {
    std::optional<T> value;
    bool done = false;  // taken, or refused because the channel closed
    bool sent = false;
    Waker w;
  };

 public:
  explicit Channel(std::size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // A send that has taken its place: done at once, or queued behind the
  // senders that were waiting before it. Dropped while still queued (its
  // wait cancelled, or never awaited), it leaves the queue with its value.
  // The channel must outlive it.
  class Queued {
   public:
    Queued() = default;
    Queued(Queued&& o) noexcept
        : ch_(std::exchange(o.ch_, nullptr)), n_(std::move(o.n_)), sent_(o.sent_) {}
    Queued& operator=(Queued&&) = delete;
    ~Queued() {
      if (!n_) return;
      std::lock_guard l(ch_->mu_);
      if (!n_->done) std::erase(ch_->senders_, n_);
    }

    // Waits for the value to enter the channel; false when it closed first
    // (the value is dropped). Ends with the task.
    Task<bool> wait() { return wait_for(true); }

   private:
    friend class Channel;
    Task<bool> wait_for(bool cancellable) {
      if (!n_) co_return sent_;
      // Plain pointers (g++ 12: see rt::Task).
      auto reg = [ch = ch_, n = n_.get()](Waker w) {
        std::unique_lock l(ch->mu_);
        if (n->done) {
          l.unlock();
          w.wake();
          return;
        }
        n->w = std::move(w);
      };
      if (cancellable) {
        co_await suspend(reg);
      } else {
        co_await suspend_pinned(reg);
      }
      co_return n_->sent;
    }

    Channel* ch_ = nullptr;
    std::shared_ptr<SendWaiter> n_;
    bool sent_ = false;
  };

  // Never ahead of a sender that waits for room.
  SendResult try_send(T& v) { return place(v, nullptr); }

  // Places the value now, or queues it behind the senders already waiting.
  Queued enqueue(T v) {
    Queued q;
    q.sent_ = place(v, &q) == SendResult::Sent;
    return q;
  }

  // Waits for room; false when the channel is closed (the value is dropped).
  Task<bool> send(T v) {
    Queued q = enqueue(std::move(v));
    co_return co_await q.wait_for(false);
  }

  // An item, or nullopt; `closed` is set when nothing more can come.
  std::optional<T> try_receive(bool& closed) {
    std::optional<T> out;
    Waker sender;
    {
      std::lock_guard l(mu_);
      closed = take_locked(out, sender) && !out;
    }
    sender.wake();
    return out;
  }

  // nullopt once the channel is closed and drained. The value is handed
  // straight to the oldest waiting receiver.
  Task<std::optional<T>> receive() {
    bool closed = false;
    std::optional<T> out = try_receive(closed);
    if (out || closed) co_return out;
    co_await suspend_pinned([&](Waker w) {
      Waker sender;
      std::unique_lock l(mu_);
      if (take_locked(out, sender)) {
        l.unlock();
        sender.wake();
        w.wake();
        return;
      }
      receivers_.push_back(Receiver{&out, std::move(w)});
    });
    co_return out;
  }

  // The same, woken to look again rather than handed the value, so that a
  // cancellation leaves everything in the channel.
  Task<std::optional<T>> receive_cancellable() {
    for (;;) {
      bool closed = false;
      auto v = try_receive(closed);
      if (v || closed) co_return v;
      co_await suspend([this](Waker w) {
        std::unique_lock l(mu_);
        if (ready_locked()) {
          l.unlock();
          w.wake();
          return;
        }
        lookers_.push_back(std::move(w));
      });
    }
  }

  // An item can be taken, or the channel is closed and drained.
  bool ready() {
    std::lock_guard l(mu_);
    return ready_locked();
  }

  std::size_t size() {
    std::lock_guard l(mu_);
    return buf_.size();
  }

  void watch(std::shared_ptr<Notifier> n) {
    std::lock_guard l(mu_);
    watchers_.push_back(std::move(n));
  }

  // No more sends; waiting senders get false. Receivers get what is
  // buffered, then nullopt.
  void close() { end(End::RefuseWaiting); }
  // No more sends, but what is buffered or waiting is still delivered.
  void finish() { end(End::DeliverWaiting); }
  // The receiving side is gone: close() and drop what is buffered. Watchers,
  // being that side's, are not told.
  void discard() { end(End::DropAll); }

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  struct Receiver {
    std::optional<T>* slot;
    Waker w;
  };
  enum class End { RefuseWaiting, DeliverWaiting, DropAll };

  // Puts v in the buffer, or straight into a waiting receiver, when nobody
  // waits ahead of it; else Full, or, with q, v is queued there.
  SendResult place(T& v, Queued* q) {
    Waker receiver;
    std::vector<Waker> lookers;
    std::vector<std::shared_ptr<Notifier>> ns;
    {
      std::lock_guard l(mu_);
      if (closed_) return SendResult::Closed;
      if (senders_.empty() && !receivers_.empty()) {
        Receiver r = std::move(receivers_.front());
        receivers_.pop_front();
        r.slot->emplace(std::move(v));
        receiver = std::move(r.w);
      } else if (senders_.empty() && buf_.size() < cap_) {
        buf_.push_back(std::move(v));
        arrived_locked(lookers, ns);
      } else if (!q) {
        return SendResult::Full;
      } else {
        auto n = std::make_shared<SendWaiter>();
        n->value.emplace(std::move(v));
        senders_.push_back(n);
        q->ch_ = this;
        q->n_ = std::move(n);
        // Without a buffer, a waiting sender is what a receiver takes.
        if (cap_ == 0) arrived_locked(lookers, ns);
      }
    }
    receiver.wake();
    wake_all(lookers, ns);
    return q && q->n_ ? SendResult::Full : SendResult::Sent;
  }

  // With mu_ held: true when done (an item in out, or closed and drained);
  // `sender` is the waiting sender to wake after unlocking.
  bool take_locked(std::optional<T>& out, Waker& sender) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      // The room goes to the oldest waiting sender, never to a newcomer.
      if (!senders_.empty()) buf_.push_back(take_sender_locked(sender));
      return true;
    }
    if (!senders_.empty()) {
      out.emplace(take_sender_locked(sender));
      return true;
    }
    return closed_;
  }

  T take_sender_locked(Waker& w) {
    auto n = std::move(senders_.front());
    senders_.pop_front();
    T v = std::move(*n->value);
    n->value.reset();
    n->done = n->sent = true;
    w = std::move(n->w);
    return v;
  }

  bool ready_locked() const { return !buf_.empty() || !senders_.empty() || closed_; }

  void arrived_locked(std::vector<Waker>& lookers, std::vector<std::shared_ptr<Notifier>>& ns) {
    lookers.swap(lookers_);
    ns = watchers_;
  }

  static void wake_all(std::vector<Waker>& lookers, std::vector<std::shared_ptr<Notifier>>& ns) {
    for (auto& w : lookers) w.wake();
    for (auto& n : ns) n->poke();
  }

  void end(End how) {
    std::deque<Receiver> rs;
    std::vector<Waker> refused;
    std::deque<T> dropped;
    std::vector<Waker> lookers;
    std::vector<std::shared_ptr<Notifier>> ns;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      rs.swap(receivers_);
      if (how != End::DeliverWaiting) {
        for (auto& n : senders_) {
          n->done = true;
          refused.push_back(std::move(n->w));
        }
        senders_.clear();
      }
      if (how == End::DropAll) {
        dropped.swap(buf_);
        lookers.swap(lookers_);
      } else {
        arrived_locked(lookers, ns);
      }
    }
    for (auto& r : rs) r.w.wake();
    for (auto& w : refused) w.wake();
    wake_all(lookers, ns);
  }

  mutable std::mutex mu_;
  std::size_t cap_;
  bool closed_ = false;
  std::deque<T> buf_;
  // Senders waiting for room, oldest first; each holds its value until a
  // receiver takes it.
  std::deque<std::shared_ptr<SendWaiter>> senders_;
  // Receivers waiting to be handed a value, oldest first.
  std::deque<Receiver> receivers_;
  // Receivers waiting to look again.
  std::vector<Waker> lookers_;
  std::vector<std::shared_ptr<Notifier>> watchers_;
};

}  // namespace cov::rt
